/*
 * Starts, pauses and stops recordings for the shell and takes the application through its quit
 * flow. A toggle's intent is fixed by the caller; spawn_shell_toggle carries it to a worker, where
 * shell_toggle_recording compares it with the recording active by then. Tray and widget stops meet
 * in stop_with_saved_flash. Quitting goes from request_quit through the desktop's question to
 * stop_and_exit, with quit_asked held true from the question until a refusal. Shared objects are
 * looked up in app.states() at each use and may be absent.
 */
#include "app/shell/toggles.h"

#include <chrono>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "app/recording/device_commands.h"
#include "app/recording/recording_state.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"
#include "app/shell/shell_ports.h"
#include "app/shell/shell_settings.h"
#include "app/shell/shell_states.h"
#include "app/shell/tray.h"
#include "app/shell/window_rules.h"
#include "config/app_configuration.h"
#include "store/store.h"

namespace mavren::app {
namespace {

constexpr auto kSavedFlash = std::chrono::milliseconds(3500);

// Null both when no ports are registered and when they hold no desktop, so callers have one
// pointer to test.
std::shared_ptr<DesktopPort> desktop_port(AppHandle& app) {
  auto ports = app.states().try_get<ShellPorts>();
  return ports ? ports->desktop : nullptr;
}

Labels held_labels(AppHandle& app) {
  auto shell = app.states().try_get<ShellState>();
  return shell ? shell->labels() : Labels{};
}

}  // namespace

expected<store::Recording, CommandError> stop_with_saved_flash(AppHandle& app, RecordingState& state,
                                                              const std::string& id) {
  auto flash = app.states().try_get<SavedFlash>();
  // Armed before the stop begins, so the widget, refreshed by the stop's own state reports, shows it.
  bool armed = false;
  if (load_widget_policy(app) != Policy::never && !main_window_in_front(app)) {
    // The time runs from before the stop: a stop taking 1 s leaves 2.5 s of the flash.
    if (flash) flash->arm(std::chrono::steady_clock::now() + kSavedFlash);
    armed = true;
  }
  auto stopped = stop_recording(app, id);
  if (!stopped) {
    // Cleared whether or not this call armed it, so a deadline left by an earlier stop goes too.
    if (flash) flash->clear();
    return stopped;
  }
  app.emit("recording://finished", json::write(*stopped));
  if (armed) {
    app.emit_to(config::kWidgetWindowLabel, "widget://saved",
                json::object({{"recordingId", stopped->id}, {"title", stopped->title}}));
    if (const auto& hooks = state.hooks(); hooks && hooks->refresh_widget)
      hooks->refresh_widget(app, state.session_state());
    start_widget_saved_timer(app);
  }
  return stopped;
}

asio::awaitable<expected<store::Recording, CommandError>> widget_stop(AppHandle& app, std::string id) {
  // The job owns the id but only refers to `app`, which must outlive it. Without a RecordingState
  // the stop runs plainly, with no flash and no event sent from here.
  auto job = [&app, id = std::move(id)]() -> expected<store::Recording, CommandError> {
    auto state = app.states().try_get<RecordingState>();
    if (!state) return stop_recording(app, id);
    return stop_with_saved_flash(app, *state, id);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job), kRecordingJoinCode);
}

namespace {

void stop_active_recording(AppHandle& app, RecordingState& state, const std::string& id) {
  const Labels labels = held_labels(app);
  auto stopped = stop_with_saved_flash(app, state, id);
  if (!stopped) show_notification(app, labels.error_title, stopped.error().message);
}

void start_from_defaults(AppHandle& app) {
  const Labels labels = held_labels(app);
  audio::StartArgs args;
  // Without a store the mode follows the same rule load_stored_defaults uses for an absent
  // setting.
  if (auto store = app.states().try_get<store::Store>()) args = load_stored_defaults(*store, audio_system_support().available);
  else args.mode = audio_system_support().available ? audio::RecordingMode::both : audio::RecordingMode::mic;
  auto started = start_recording(app, args);
  if (started) return;  // the recording's own events announce it
  app.emit("recording://error", json::object({{"code", started.error().code}, {"message", started.error().message}}));
  show_notification(app, labels.error_title, started.error().message);
}

}  // namespace

ToggleIntent recording_toggle_intent(AppHandle& app) {
  auto state = app.states().try_get<RecordingState>();
  return state && under_way(state->session_state()) ? ToggleIntent::stop : ToggleIntent::start;
}

void spawn_shell_toggle(AppHandle& app, ToggleIntent intent, std::optional<std::string> only) {
  auto toggle = [&app, intent, only = std::move(only)] { shell_toggle_recording(app, intent, only); };
  app.runtime().spawn_blocking(std::move(toggle), [](Joined<void>) {});
}

void shell_toggle_recording(AppHandle& app, ToggleIntent intent, const std::optional<std::string>& only) {
  auto state = app.states().try_get<RecordingState>();
  if (!state) return;
  if (intent == ToggleIntent::pause) {
    state->toggle_pause();
    return;
  }
  // Read once, so the id compared with `only` is the id that gets stopped. With `only` "a" and "b"
  // active, nothing happens.
  const std::optional<std::string> active = state->active_id();
  if (intent == ToggleIntent::stop) {
    if (active && (!only || *only == *active)) stop_active_recording(app, *state, *active);
  } else if (!active) {
    start_from_defaults(app);
  }
}

audio::StartArgs load_stored_defaults(store::Store& store, bool system_available) {
  audio::StartArgs args;
  args.mode = system_available ? audio::RecordingMode::both : audio::RecordingMode::mic;
  auto stored = store.get_setting<audio::StoredDefaults>("recording.defaults");
  // The outer test covers a failed read, the inner one an absent value.
  if (!stored || !*stored) return args;
  const audio::StoredDefaults& defaults = **stored;
  // Without system sound the stored mode is passed over, even "both", and `mic` stays; the device
  // ids and processing below are still taken.
  if (defaults.mode && system_available) args.mode = *defaults.mode;
  args.mic_device_id = defaults.mic_device_id;
  args.output_device_id = defaults.output_device_id;
  args.processing = defaults.processing;
  return args;
}

void show_notification(AppHandle& app, std::string title, std::string body) {
  auto ports = app.states().try_get<ShellPorts>();
  if (ports && ports->notifier) ports->notifier->notify(std::move(title), std::move(body));
}

void notify_error(AppHandle& app, std::string body) {
  show_notification(app, held_labels(app).error_title, std::move(body));
}

void request_quit(AppHandle& app) {
  auto desktop = desktop_port(app);
  auto shell = app.states().try_get<ShellState>();
  // One question at a time: stacked modal dialogs leave only the newest, buried one taking input.
  if (shell && shell->quit_asked) {
    if (desktop) desktop->raise_quit_question();
    return;
  }
  auto state = app.states().try_get<RecordingState>();
  const bool recording = state && state->active_id().has_value();
  bool uploading = false;
  if (auto store = app.states().try_get<store::Store>()) {
    // A list that can't be read counts as no upload and doesn't hold up the exit.
    if (auto uploads = store->list_uploads()) {
      for (const auto& task : *uploads) {
        // Only work in progress counts: a pending or failed upload raises no question.
        uploading = uploading || task.state == store::UploadState::uploading ||
                    task.state == store::UploadState::processing;
      }
    }
  }
  if (!recording && !uploading) {
    if (shell) shell->quitting = true;
    if (desktop) desktop->exit();
    return;
  }
  if (!desktop) return;  // nobody to ask: keep running rather than cut the work short
  const Labels labels = held_labels(app);
  std::string text;
  if (recording) text += labels.quit_recording;
  if (uploading) {
    // Tests the text, not `recording`: if the recording label is empty, the question doesn't begin
    // with blank lines.
    if (!text.empty()) text += "\n\n";
    text += labels.quit_uploading;
  }
  show_main_window(app);
  // Set before asking: if the answer came from within ask_quit, setting it afterwards would undo
  // the reset after a refusal, and later requests would only raise a closed question.
  if (shell) shell->quit_asked = true;
  desktop->ask_quit({labels.quit_title, text, labels.quit_confirm, labels.cancel}, [&app, shell](bool confirmed) {
    if (!confirmed) {
      if (shell) shell->quit_asked = false;
      return;
    }
    // quit_asked stays true here, so requests made while the worker stops the recording don't ask
    // again.
    app.runtime().spawn_blocking([&app] { stop_and_exit(app); }, [](Joined<void>) {});
  });
}

void stop_and_exit(AppHandle& app) {
  // The stop comes first because the exit would cut the recording short; quitting is set before
  // exit() so that code run by the exit already sees it.
  if (auto state = app.states().try_get<RecordingState>()) state->stop_active(app);
  if (auto shell = app.states().try_get<ShellState>()) shell->quitting = true;
  if (auto desktop = desktop_port(app)) desktop->exit();
}

}  // namespace mavren::app
