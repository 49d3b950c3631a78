// Meeting detection in the client: the monitor thread and its restarts, the reactions to a meeting's start
// and end, and the page's meeting commands.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/meeting/meeting_state.h"
#include "common/command_error.h"
#include "common/result.h"
#include "meeting/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;

// Every occurrence of "{{app}}" in `text` replaced by `app_name`.
std::string fill_app_name(std::string_view text, std::string_view app_name);

// The reaction to a confirmed meeting or its end. The monitor thread; may block in an automatic start.
void handle_meeting_event(AppHandle& app, MeetingState& state, const meeting::MeetingConfig& config,
                          const meeting::MeetingEvent& event);
// Withdraws the prompt and, unless a recording is active, starts one through the shell's toggle.
void accept_pending_meeting(AppHandle& app, MeetingState& state);

// Stops and joins the running monitor, withdraws the prompt silently, and starts a new monitor on the
// stored catalog when `config` enables detection. Main thread.
void apply_meeting_config(AppHandle& app, MeetingState& state, store::Store& store, const meeting::MeetingConfig& config);
// Stops and joins the running monitor, if any; its failure is discarded. Main thread (apply, exit).
void stop_meeting_monitor(MeetingState& state);
// The stored configuration (the default when unset or unreadable), applied. Set-up.
void start_meeting_monitor_from_settings(AppHandle& app);

// The body of the "meeting-monitor" thread: scan, debounce, react, pause, until `stop` is set.
void meeting_monitor_loop(AppHandle& app, MeetingState& state, meeting::Catalog catalog, const std::atomic<bool>& stop,
                          meeting::MeetingConfig config);

// ---- commands ----
void meeting_accept(AppHandle& app, MeetingState& state);
void meeting_dismiss(MeetingState& state);
std::optional<meeting::MeetingDetection> meeting_pending(MeetingState& state);
bool meeting_is_running(MeetingState& state);
expected<void, CommandError> meeting_set_config(AppHandle& app, MeetingState& state, store::Store& store,
                                                const meeting::MeetingConfig& config);
meeting::MeetingConfig meeting_get_config(store::Store& store);
expected<void, CommandError> meeting_set_apps(AppHandle& app, MeetingState& state, store::Store& store,
                                              const meeting::Overrides& overrides);
std::vector<meeting::MeetingAppItem> meeting_list_apps(store::Store& store);
asio::awaitable<std::vector<meeting::RunningProgram>> meeting_running_programs(AppHandle& app,
                                                                               std::shared_ptr<MeetingState> state);

}  // namespace mavren::app
