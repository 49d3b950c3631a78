/*
 * A background thread scans for meetings, and a debouncer turns the scans into detected and ended
 * events. A detection either starts a recording at once or becomes a pending offer that the user
 * accepts or dismisses; an end withdraws the offer and may stop the recording. MeetingState
 * carries the pending offer, the id of the automatically started recording and the monitor's
 * handle between that thread and the commands. A running monitor keeps the settings and catalog it
 * started with, so changes are stored first and then applied by replacing the monitor.
 */
#include "app/meeting/meeting.h"

#include <exception>
#include <thread>
#include <utility>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "common/log.h"
#include "meeting/catalog.h"
#include "meeting/debouncer.h"
#include "store/store.h"
#include "store/store_error.h"

namespace mavren::app {
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::shell::meeting";

// A failed read and a setting never stored both give the default config, so callers cannot tell
// them apart.
meeting::MeetingConfig stored_config(store::Store& store) {
  auto config = store.get_setting<meeting::MeetingConfig>("meeting.config");
  if (!config || !*config) return {};
  return **config;
}

// `active` is the recording running when the event came. If detection started "a" but the user has
// since switched to "b", the ids differ and "b" goes on.
void handle_ended(AppHandle& app, MeetingState& state, const meeting::MeetingConfig& config,
                  const std::optional<std::string>& active) {
  app.emit("meeting://ended", json::Value(nullptr));
  state.set_pending(std::nullopt);
  state.shell().refresh_tray();
  state.shell().refresh_widget();
  const auto started = state.take_auto_started();
  // Only the recording detection itself started is stopped, and only while it is still the one running.
  if (active && started && *active == *started && config.enabled && config.auto_stop) {
    state.shell().toggle_recording(ToggleIntent::stop, *started);
  }
}

void handle_detected(AppHandle& app, MeetingState& state, const meeting::MeetingConfig& config,
                     const meeting::MeetingDetection& detection) {
  const MeetingTexts texts = state.shell().texts();
  app.emit("meeting://detected", json::write(detection));
  // A low-confidence detection never records by itself; even under auto_start it falls through to
  // the offer below.
  const bool automatic = detection.confidence != meeting::Confidence::low && config.enabled &&
                         config.action == meeting::MeetingAction::auto_start;
  if (automatic) {
    const bool system_audio = state.recorder().system_audio_available();
    audio::StartArgs args = state.shell().stored_start_args(system_audio);
    // Without system audio the configured mode is overridden by mic, so the recording can still
    // start.
    args.mode = system_audio ? config.mode : audio::RecordingMode::mic;
    auto started = state.recorder().start(app, args);
    if (started) {
      state.set_auto_started(*started);
      state.shell().notify(texts.title, fill_app_name(texts.auto_started, detection.app_name));
    } else {
      // A failed start leaves no id to stop later and no pending offer; the user only gets this
      // message.
      state.shell().notify(texts.error_title, started.error().message);
    }
    return;
  }
  state.set_pending(detection);
  state.shell().refresh_tray();
  state.shell().refresh_widget();
  state.shell().notify(texts.title, fill_app_name(texts.body, detection.app_name));
}

}  // namespace

// One pass from left to right: inserted names are not searched again, so a name that itself
// contains the placeholder cannot loop. For "{{app}} began" and "Foo", the match at 0 appends
// "Foo", `from` becomes 7, and the rest " began" is appended after the loop.
std::string fill_app_name(std::string_view text, std::string_view app_name) {
  constexpr std::string_view kPlaceholder = "{{app}}";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(kPlaceholder, from)) != std::string_view::npos; from = at + kPlaceholder.size()) {
    out.append(text.substr(from, at - from));
    out.append(app_name);
  }
  out.append(text.substr(from));
  return out;
}

void handle_meeting_event(AppHandle& app, MeetingState& state, const meeting::MeetingConfig& config,
                          const meeting::MeetingEvent& event) {
  const std::optional<std::string> active = state.recorder().active_id(app);
  if (std::holds_alternative<meeting::MeetingEnded>(event)) {
    handle_ended(app, state, config, active);
    return;
  }
  if (active) return;  // a recording runs already: nothing to offer
  handle_detected(app, state, config, std::get<meeting::MeetingDetected>(event).detection);
}

// The offer is withdrawn even when a recording already runs; in that case nothing new is started.
void accept_pending_meeting(AppHandle& app, MeetingState& state) {
  state.set_pending(std::nullopt);
  state.shell().refresh_tray();
  if (!state.recorder().active_id(app)) state.shell().toggle_recording(ToggleIntent::start, std::nullopt);
}

void meeting_monitor_loop(AppHandle& app, MeetingState& state, meeting::Catalog catalog, const std::atomic<bool>& stop,
                          meeting::MeetingConfig config) {
  auto detector = state.detectors()(std::move(catalog));
  meeting::MeetingDebouncer debouncer;
  const MonitorTiming timing = state.timing();
  while (!stop.load()) {
    const meeting::MeetingScan scan = detector->scan_meeting_candidates();
    const auto now = state.clock().monotonic();
    if (auto event = debouncer.update(now, scan)) handle_meeting_event(app, state, config, *event);
    // The pause is cut into steps so that a stop request is noticed early: 20 steps of 100 ms
    // would wait 2 s between scans, yet end within about 100 ms.
    for (int i = 0; i < timing.steps && !stop.load(); ++i) std::this_thread::sleep_for(timing.step);
  }
}

// Must not run on the monitor thread, which would then join itself. Without a monitor it does
// nothing.
void stop_meeting_monitor(MeetingState& state) {
  if (auto old = state.take_monitor()) {
    old->stop->store(true);
    // The old thread never waits for the main loop (everything it asks of the shell is posted), so this join
    // ends; a failure it ended with is discarded.
    (void)old->thread.join();
  }
}

void apply_meeting_config(AppHandle& app, MeetingState& state, store::Store& store,
                          const meeting::MeetingConfig& config) {
  stop_meeting_monitor(state);
  // Cleared only after the join, since the old thread could still set an offer until then.
  state.set_pending(std::nullopt);
  if (!config.enabled) return;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  meeting::Catalog catalog = meeting::load_meeting_catalog(store);
  try {
    // The thread holds `app` and `state` by reference, so both must outlive it; the stop flag is
    // shared with the handle.
    NamedThread thread("meeting-monitor", [&app, &state, catalog = std::move(catalog), stop, config]() mutable {
      meeting_monitor_loop(app, state, std::move(catalog), *stop, config);
    });
    state.put_monitor(MonitorHandle{std::move(stop), std::move(thread)});
  } catch (const std::exception& error) {
    // A failed thread start is only logged, so meeting_set_config still reports success.
    logger(kLogTarget)->warn("无法启动会议检测:{}", error.what());
  }
}

void start_meeting_monitor_from_settings(AppHandle& app) {
  auto store = app.state<store::Store>();
  apply_meeting_config(app, *app.state<MeetingState>(), *store, stored_config(*store));
}

void meeting_accept(AppHandle& app, MeetingState& state) {
  if (state.pending()) accept_pending_meeting(app, state);
}

void meeting_dismiss(MeetingState& state) {
  state.set_pending(std::nullopt);
  state.shell().refresh_tray();
  state.shell().refresh_widget();
}

std::optional<meeting::MeetingDetection> meeting_pending(MeetingState& state) { return state.pending(); }

bool meeting_is_running(MeetingState& state) { return state.monitor_running(); }

expected<void, CommandError> meeting_set_config(AppHandle& app, MeetingState& state, store::Store& store,
                                                const meeting::MeetingConfig& config) {
  // Saving comes first: if it fails, the running monitor keeps its old settings.
  if (auto saved = store.set_setting("meeting.config", config); !saved) {
    return unexpected(store::store_error_to_command_error(saved.error()));
  }
  apply_meeting_config(app, state, store, config);
  return {};
}

meeting::MeetingConfig meeting_get_config(store::Store& store) { return stored_config(store); }

expected<void, CommandError> meeting_set_apps(AppHandle& app, MeetingState& state, store::Store& store,
                                              const meeting::Overrides& overrides) {
  if (auto saved = store.set_setting("meeting.apps", overrides); !saved) {
    return unexpected(store::store_error_to_command_error(saved.error()));
  }
  // The catalog is loaded only when a monitor starts, hence the restart. With detection disabled
  // there is nothing to restart, and the next enabling loads it.
  if (const meeting::MeetingConfig config = stored_config(store); config.enabled) {
    apply_meeting_config(app, state, store, config);
  }
  return {};
}

std::vector<meeting::MeetingAppItem> meeting_list_apps(store::Store& store) { return meeting::meeting_app_items(store); }

asio::awaitable<std::vector<meeting::RunningProgram>> meeting_running_programs(AppHandle& app,
                                                                               std::shared_ptr<MeetingState> state) {
  // The job owns a share of `state`, which keeps it alive while the blocking work runs. It lists
  // programs against the built-in catalog, not the one loaded from the store.
  auto job = [state] {
    const auto windows = state->windows()();
    return state->detectors()(meeting::load_builtin_catalog())->list_running_programs(*windows);
  };
  auto programs = co_await run_blocking(app.runtime(), std::move(job));
  // A failed job looks the same to the caller as no running programs.
  if (!programs) co_return std::vector<meeting::RunningProgram>{};
  co_return std::move(*programs);
}

}  // namespace mavren::app
