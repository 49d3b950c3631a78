// What the shell does to a recording without the page, and the way out of the application: the recording
// and pause toggles (each on a fresh worker thread), the start request from the stored defaults,
// notifications and the quit flow.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "audio/records.h"
#include "common/command_error.h"
#include "common/result.h"
#include "store/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;
class RecordingState;

// What a toggle was asked to do, fixed when it was triggered: a click on "Stop recording" that arrives after
// the recording ended must not start a new one, nor a click on "Start recording" stop one that has begun.
enum class ToggleIntent : std::uint8_t { start, stop, pause };

// The intent of the recording toggle now: stop while a recording is under way, otherwise start.
ToggleIntent recording_toggle_intent(AppHandle& app);

// Runs the toggle as a job of the runtime's blocking pool (which owns and joins it) and returns at once.
// With `only`, a stop acts only when that recording is the active one.
void spawn_shell_toggle(AppHandle& app, ToggleIntent intent, std::optional<std::string> only = std::nullopt);

// Start: when no recording is active, starts one from the stored defaults; a failure sends
// "recording://error" and a notification. Stop: when one is active, stops it, sends "recording://finished"
// (and "widget://saved" when the saved flash was armed); a failure clears the flash and notifies. Pause:
// pauses or resumes. Blocking: a worker thread.
void shell_toggle_recording(AppHandle& app, ToggleIntent intent, const std::optional<std::string>& only = std::nullopt);

// Stops the recording `id` as the toggle does: arms the saved flash when the widget may show it, sends
// "recording://finished" and, when armed, "widget://saved"; a failure clears the flash and is answered, not
// notified. Blocking: a worker thread.
expected<store::Recording, CommandError> stop_with_saved_flash(AppHandle& app, RecordingState& state,
                                                              const std::string& id);
// `widget_stop`: the widget's own stop button, with the saved flash the tray's stop gives. Errors: those of
// the stop (recording.busy, recording.not_found, audio.*, recording.join).
asio::awaitable<expected<store::Recording, CommandError>> widget_stop(AppHandle& app, std::string id);

// The start request of a shell-started recording from the setting "recording.defaults"; `system_available`:
// whether system sound can be recorded. Never fails: an unreadable, absent or malformed value is the default.
audio::StartArgs load_stored_defaults(store::Store& store, bool system_available);

// A notification through the registered notifier; failures are dropped. Any thread.
void show_notification(AppHandle& app, std::string title, std::string body);
// A notification under the error title of the shell's labels. Any thread.
void notify_error(AppHandle& app, std::string body);

// Exits at once when nothing runs, else asks the user over the main window and, on confirmation, stops the
// recording and exits on a new thread. While that question is open (or its confirmed exit is under way), a
// further request only raises it. Main thread; returns without waiting for the answer.
void request_quit(AppHandle& app);
// Stops the active recording (result dropped), sets quitting and asks for the exit. Worker thread.
void stop_and_exit(AppHandle& app);

}  // namespace mavren::app
