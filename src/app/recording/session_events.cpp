#include "app/recording/session_events.h"

#include <utility>
#include <variant>

#include "app/frame/app_handle.h"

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
  app.emit(session_event_name(event), json::write(audio::RecordingEventPayload{recording_id, event}));
}

audio::EventSink make_session_sink(AppHandle& app, std::shared_ptr<const RecordingHooks> hooks,
                                   std::string recording_id) {
  return [&app, hooks = std::move(hooks), id = std::move(recording_id)](audio::SessionEvent event) {
    on_session_event(app, *hooks, id, event);
  };
}

}  // namespace mavren::app
