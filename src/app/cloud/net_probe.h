// The network reachability probe: after the page names a probe address, a background loop requests it again
// and again, keeps whether the service answers (online) and tells the page when that changes (net://state).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/cloud/cloud_states.h"
#include "app/frame/app_handle.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"

namespace mavren::app {

struct NetStatus {
  bool online = false;
  bool known = false;
  // Offline because the probe address's host name did not resolve: the service's name is unknown here,
  // which says nothing of the rest of the network.
  bool unresolved = false;
};

// What one probe request found.
enum class ProbeResult { answered, unresolved, failed };

// What one probe loop does to the outside world; the command fills it with an HTTP client, the state's
// wake signal and the application's events, tests with scripts.
struct ProbeHooks {
  // One request to the probe address: whether any answer came back, or why none did.
  std::function<ProbeResult()> probe;
  // Waits `duration` or until woken; false when the loop must end now (the process stops).
  std::function<bool(std::chrono::seconds duration)> wait;
  // Sends net://state with this payload.
  std::function<void(const json::Value& payload)> emit;
};

// The pause after a round: 20 s after a success, else 3, 6, 12, 24, then 30 s for the failures in a row.
std::chrono::seconds probe_interval(bool online, std::uint32_t failures);

// The loop of one probe address; returns once `generation` is no longer the state's. The calling thread
// runs it to the end.
void net_probe_loop(NetState& state, std::uint64_t generation, const ProbeHooks& hooks);

expected<NetStatus, CommandError> net_start(AppHandle& app, NetState& state, const std::string& url);
// As net_start, with the loop's hooks made by `make_hooks` (given the address) instead of the real ones.
expected<NetStatus, CommandError> net_start_with(NetState& state, const std::string& url,
                                                 std::function<ProbeHooks(const std::string& url)> make_hooks);
NetStatus net_status(const NetState& state);
void net_report_failure(NetState& state);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_WRITER(app::NetStatus);
}  // namespace mavren::json
