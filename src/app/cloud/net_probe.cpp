/*
 * Probes one address in a background loop, turns the results into the flags of NetState and emits
 * an event when they change. net_start builds the real hooks, and net_start_with starts the loop
 * on a thread of the state. Each new address raises the generation number, by which an older loop
 * sees that it must end. The flags are atomics, so net_status can read them while a loop runs.
 */
#include "app/cloud/net_probe.h"

#include <algorithm>
#include <limits>

#include "app/frame/user_agent.h"
#include "common/log.h"
#include "net/http.h"

namespace mavren::json {
Value Codec<app::NetStatus>::write(const app::NetStatus& s) {
  return object({{"online", s.online}, {"known", s.known}, {"unresolved", s.unresolved}});
}
}  // namespace mavren::json

namespace mavren::app {

// The third failure in a row gives 3 << 2 = 12 s; from the fifth on, 3 << 4 = 48 is cut to 30.
// Capping the exponent at 4 also keeps the shift in range for any count. A failure that is let
// pass has online true and failures 1, so the next probe comes after 3 s, not 20.
std::chrono::seconds probe_interval(bool online, std::uint32_t failures) {
  if (online && failures == 0) return std::chrono::seconds(20);
  std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::chrono::seconds(std::min<std::uint32_t>(3u << exponent, 30));
}

// `view` and `failures` belong to this loop alone, so a new address starts without the grace of an
// earlier success: its first failure already means offline. Answered, failed, failed gives online,
// online, offline with pauses of 20, 3 and 6 s.
void net_probe_loop(NetState& state, std::uint64_t generation, const ProbeHooks& hooks) {
  enum class View { unknown, online, offline };
  View view = View::unknown;
  std::uint32_t failures = 0;
  for (;;) {
    if (state.generation.load() != generation) return;
    const ProbeResult result = hooks.probe();
    if (result == ProbeResult::answered) {
      failures = 0;
      view = View::online;
    } else {
      // The count stops at its maximum; wrapping to 0 would start the back-off again at 3 s.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      // One failure right after a success is let pass; a second in a row is not.
      view = (failures == 1 && view == View::online) ? View::online : View::offline;
    }
    const bool online = view == View::online;
    // A failure that is let pass leaves this false even when the name did not resolve, so it
    // causes no event.
    const bool unresolved = !online && result == ProbeResult::unresolved;
    const bool was_known = state.known.exchange(true);
    const bool was_online = state.online.load();
    state.online.store(online);
    const bool was_unresolved = state.unresolved.exchange(unresolved);
    // The first result is always sent, even an offline one that equals the initial flags, because
    // `known` was still false.
    if (!was_known || was_online != online || was_unresolved != unresolved)
      hooks.emit(json::write(NetStatus{online, true, unresolved}));
    if (!hooks.wait(probe_interval(online, failures))) return;
  }
}

expected<NetStatus, CommandError> net_start_with(NetState& state, const std::string& url,
                                                 std::function<ProbeHooks(const std::string& url)> make_hooks) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return unexpected(CommandError::make("net.bad_url", "探活地址必须是 http(s) 地址"));
  }
  bool changed = false;
  {
    // Comparing and storing under one lock lets only one of two simultaneous calls with the same
    // new address start a loop.
    std::lock_guard lock(state.url_mutex);
    if (!state.url || *state.url != url) {
      state.url = url;
      changed = true;
    }
  }
  if (changed) {
    // The generation is raised before the signal, so a loop woken by it already finds its own
    // number outdated.
    const std::uint64_t generation = state.generation.fetch_add(1) + 1;
    state.wake.signal();  // a loop of an older address that waits ends now
    // The hooks are made on the new thread, so the caller does not wait for the HTTP client.
    // `state` is held by reference, which relies on `probes` joining its threads before the other
    // fields go.
    state.probes.spawn("net-probe", [&state, generation, url, make_hooks = std::move(make_hooks)] {
      ProbeHooks hooks = make_hooks(url);
      if (!hooks.probe) return;
      net_probe_loop(state, generation, hooks);
    });
  }
  // This does not wait for a probe: a first call usually answers with `known` still false, and the
  // result follows as an event.
  return net_status(state);
}

expected<NetStatus, CommandError> net_start(AppHandle& app, NetState& state, const std::string& url) {
  return net_start_with(state, url, [&app, &state](const std::string& address) -> ProbeHooks {
    auto made = net::HttpClient::create(net::ClientOptions{build_user_agent(""), {}});
    if (!made) {
      logger("mavren_client_lib::net")->error("创建探活客户端失败:{}", made.error().message);
      return {};
    }
    std::shared_ptr<net::HttpClient> client = std::move(*made);
    const net::CancelToken& stopping = state.probes.stopping();
    ProbeHooks hooks;
    hooks.probe = [client, address, stopping] {
      net::Request request;
      request.url = address;
      request.timeouts.total = std::chrono::seconds(5);
      request.cancel = stopping;
      // Only the arrival of an answer matters: stop at its head.
      net::ReplySink sink;
      sink.on_head = [](const net::ReplyHead&) { return net::SinkVerdict::stop(); };
      auto done = client->perform(request, &sink);
      // The status is not looked at: a 500 also shows that the service was reached.
      if (done) return ProbeResult::answered;
      return done.error().kind == net::HttpErrorKind::Resolve ? ProbeResult::unresolved : ProbeResult::failed;
    };
    // The end of the process closes the wake signal, so a waiting loop ends at once.
    stopping.on_fire([&state] { state.wake.close(); });
    hooks.wait = [&state](std::chrono::seconds duration) {
      state.wake.wait_for(duration);
      // wait_for gives true for a signal and for a closed signal alike, so closed() is asked
      // separately; a timeout or a plain wake leads to the next probe.
      return !state.wake.closed();
    };
    hooks.emit = [&app](const json::Value& payload) { app.emit("net://state", payload); };
    return hooks;
  });
}

NetStatus net_status(const NetState& state) {
  return NetStatus{state.online.load(), state.known.load(), state.unresolved.load()};
}

// Changes no flag itself: it only cuts short the pause of a waiting loop, and the probe that
// follows decides.
void net_report_failure(NetState& state) { state.wake.signal(); }

}  // namespace mavren::app
