// Where the recording control calls into subsystems that plug in later: the meeting title, compression
// after a stop, the pending meeting prompt, and the widget and tray. Each hook may be left empty, which means
// "nothing there yet" (no title, no compression, no prompt, nothing to refresh). The hooks are fixed when
// RecordingState is built, before the event loop runs.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "audio/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;

// The recording phase that the tray and the widget show: starting, recording or paused; none when no
// recording is under way (idle, stopping, or no session at all).
using RecordingPhase = std::optional<audio::SessionState>;

// The phase a session state event hands to the tray and the widget.
RecordingPhase phase_of(audio::SessionState state);

struct RecordingHooks {
  // The running meeting's title, asked only when meeting detection is enabled; none when there is no
  // single clear title. Blocking thread; it may scan processes and windows. Never fails the start.
  std::function<std::optional<std::string>(AppHandle&, store::Store&)> detect_meeting_title;
  // Hands a recording that stopped as `ready` to the compression job; returns at once. Blocking thread.
  std::function<void(AppHandle&, const std::string& recording_id)> spawn_compress_job;
  // Tells the user outside the page (a notification) why a recording stopped itself: `message` is the
  // error's display text. Blocking thread.
  std::function<void(AppHandle&, const std::string& message)> notify_failure;

  // The three below run inside the session event sink, on whatever thread the engine reports from, and
  // possibly while RecordingState's lock is held (pause and resume report on the pausing thread). They must
  // return promptly, must not take RecordingState's lock, and must never wait for the main thread: main-loop
  // work is posted, and window facts come from a cache. Otherwise a pause from the tray racing a pause from
  // the page deadlocks.

  // Takes the pending meeting prompt out (leaving none); answers whether one was pending.
  std::function<bool(AppHandle&)> take_pending_meeting;
  std::function<void(AppHandle&, RecordingPhase)> refresh_widget;
  std::function<void(AppHandle&, RecordingPhase)> refresh_tray;
};

}  // namespace mavren::app
