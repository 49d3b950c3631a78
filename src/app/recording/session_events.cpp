#include "app/recording/session_events.h"

#include <utility>
#include <variant>

#include "app/frame/app_handle.h"
#include "app/recording/recording_state.h"
#include "app/recording/stop.h"
#include "common/runtime.h"

namespace mavren::app {

RecordingPhase phase_of(audio::SessionState state) {
  switch (state) {
    case audio::SessionState::starting:
    case audio::SessionState::recording:
    case audio::SessionState::paused:
      return state;
    case audio::SessionState::idle:
    case audio::SessionState::stopping:
      break;
  }
  return std::nullopt;
}

std::string_view session_event_name(const audio::SessionEvent& event) {
  if (std::holds_alternative<audio::StateEvent>(event)) return kStateEvent;
  if (std::holds_alternative<audio::LevelEvent>(event)) return kLevelEvent;
  return kSourceEvent;
}

namespace {

// A track that can no longer be written ends the recording as the user's stop does: what the tracks hold is
// kept, and the page, the widget and the tray learn that it ended. Runs on the blocking pool, because the
// stop joins the writer thread that reported the failure.
void stop_after_track_failure(AppHandle& app, const RecordingHooks& hooks, const std::string& id,
                              const std::string& message) {
  app.runtime().spawn_blocking(
      [&app, notify = hooks.notify_failure, id, message] {
        auto stopped = stop_recording(app, id);
        if (stopped) {
          app.emit("recording://finished", json::write(*stopped));
        } else if (stopped.error().code == "recording.not_found" || stopped.error().code == "recording.busy") {
          return;  // the user's own stop came first and answers for it
        } else {
          app.emit("recording://error",
                   json::object({{"code", stopped.error().code}, {"message", stopped.error().message}}));
        }
        if (notify) notify(app, message);
      },
      [](Joined<void>) {});
}

}  // namespace

void on_session_event(AppHandle& app, const RecordingHooks& hooks, const std::string& recording_id,
                      const audio::SessionEvent& event) {
  if (const auto* change = std::get_if<audio::StateEvent>(&event)) {
    const RecordingPhase phase = phase_of(change->state);
    const bool begins = change->state == audio::SessionState::starting ||
                        change->state == audio::SessionState::recording;
    if (begins && hooks.take_pending_meeting && hooks.take_pending_meeting(app)) {
      if (hooks.refresh_tray) hooks.refresh_tray(app, phase);
      app.emit("meeting://ended", json::Value(nullptr));
    }
    if (hooks.refresh_widget) hooks.refresh_widget(app, phase);
    if (hooks.refresh_tray) hooks.refresh_tray(app, phase);
  }
  // Noted before the event goes out, so that a page that asks for the status on hearing it finds the loss.
  if (session_event_name(event) == kSourceEvent) {
    if (auto state = app.states().try_get<RecordingState>()) state->note_source_event(recording_id, event);
  }
  app.emit(session_event_name(event), json::write(audio::RecordingEventPayload{recording_id, event}));
  if (const auto* failed = std::get_if<audio::TrackFailedEvent>(&event)) {
    stop_after_track_failure(app, hooks, recording_id, failed->message);
  }
}

audio::EventSink make_session_sink(AppHandle& app, std::shared_ptr<const RecordingHooks> hooks,
                                   std::string recording_id) {
  return [&app, hooks = std::move(hooks), id = std::move(recording_id)](audio::SessionEvent event) {
    on_session_event(app, *hooks, id, event);
  };
}

}  // namespace mavren::app
