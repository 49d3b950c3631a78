// The session event sink: turns the engine's reports of a running recording into the page's events
// "recording://state", "recording://level" and "recording://source", withdraws a pending meeting prompt when
// a recording begins, and keeps the widget and the tray in step.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "app/recording/hooks.h"
#include "audio/records.h"

namespace mavren::app {

class AppHandle;

inline constexpr std::string_view kStateEvent = "recording://state";
inline constexpr std::string_view kLevelEvent = "recording://level";
inline constexpr std::string_view kSourceEvent = "recording://source";

// The event name of a session event: state, level, or source for the four source reports.
std::string_view session_event_name(const audio::SessionEvent& event);

// Handles one event of the recording `recording_id`. A failed track write also stops the recording, on the
// blocking pool, and then sends "recording://finished" (or "recording://error") and the failure notice. Runs on any engine thread, on the starting or stopping
// thread, and on the pausing thread while RecordingState's lock is held: it takes no lock of the recording
// control, uses the event's own phase, and never waits for the main thread (emits are posted). Never fails.
void on_session_event(AppHandle& app, const RecordingHooks& hooks, const std::string& recording_id,
                      const audio::SessionEvent& event);

// on_session_event bound to the application, the hooks and a copy of the id. `app` must outlive the sink.
audio::EventSink make_session_sink(AppHandle& app, std::shared_ptr<const RecordingHooks> hooks,
                                   std::string recording_id);

}  // namespace mavren::app
