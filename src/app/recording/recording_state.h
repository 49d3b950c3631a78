// The recording state object: at most one running recording, and the transition guard that keeps a start
// and a stop from ever overlapping. One instance for the life of the process, registered at start-up and
// found by type; every member may be called from any thread.
//
// Locks, never nested with each other or with any other lock:
// - `active_` is held only for a check, a copy or a swap, and across the engine's pause and resume (which
//   report their state to the session event sink on the same thread; that is why the sink never takes it).
// - the transition guard is only ever try-locked: a second start or stop fails with `recording.busy`.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/recording/engine.h"
#include "app/recording/hooks.h"
#include "audio/recording_clock.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"
#include "common/thread.h"

namespace mavren::app {

class AppHandle;
class UnwrittenEnds;

// The running recording's transcriber thread, when one was started. Shared by the start's transcriber hook,
// which fills it, and the ActiveRecording, whose stop joins it.
struct TranscriberSlot {
  std::mutex mutex;                   // guards thread
  std::optional<NamedThread> thread;  // never left joinable: joined by the stop or retired to the state
};

struct ActiveRecording {
  std::string id;  // the store row's id, the folder's name, the events' sessionId
  // Before the session, so that a recording dropped unstopped (at exit) stops its session, which closes the
  // transcriber's bus, before the transcriber thread is joined.
  std::shared_ptr<TranscriberSlot> transcriber;
  std::unique_ptr<EngineSession> session;
};

// A source of the running recording that failed and could not be opened again: nothing has been captured from
// it since `since_ms` (Unix milliseconds, when it stopped delivering).
struct LostSource {
  audio::SourceKind source = audio::SourceKind::mic;
  std::int64_t since_ms = 0;
  friend bool operator==(const LostSource&, const LostSource&) = default;
};

// The running recording as a page loaded in its middle takes it up.
struct RunningRecording {
  std::string id;
  audio::SessionState state = audio::SessionState::recording;
  std::chrono::milliseconds elapsed{0};  // its own time since it began, paused time left out
  std::vector<LostSource> lost;          // in the order they were lost
};

class RecordingState {
 public:
  // The held transition guard; released when it goes.
  using Transition = std::unique_lock<std::mutex>;

  RecordingState(std::shared_ptr<RecordingEngine> engine, RecordingHooks hooks = {},
                 std::shared_ptr<const Clock> clock = system_clock());
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;
  // Joins the retired transcribers. The client releases its state objects while the app they emit
  // through still stands.
  ~RecordingState();

  // The guard, or {recording.busy, "录音正在启动或收尾"} when a start or stop holds it. Never waits.
  expected<Transition, CommandError> begin_transition();

  // The running session's state; none when no recording is registered.
  std::optional<audio::SessionState> session_state() const;
  // A copy of the running recording's id; none when there is none.
  std::optional<std::string> active_id() const;
  // The running recording's id, state and time; none when there is none.
  std::optional<RunningRecording> running() const;

  // Pause / resume the running recording, holding `active_` across the engine's call. No recording:
  // {recording.not_found, "没有这个进行中的录音"}; an engine refusal: its audio code and text.
  expected<void, CommandError> pause_active();
  expected<void, CommandError> resume_active();
  // The same, only when `id` is exactly the running recording's id (the page's commands).
  expected<void, CommandError> pause(std::string_view id);
  expected<void, CommandError> resume(std::string_view id);
  // Paused: resume; recording: pause; anything else: nothing. Failures are dropped. (Tray and shortcut.)
  void toggle_pause();
  // The session event sink's report of a source's trouble for recording `id`: a failure starts the time since
  // which nothing came, a recovery ends it, a loss keeps it for `running`. Other events are ignored. Takes
  // only the sources' own lock, never `active_`.
  void note_source_event(std::string_view id, const audio::SessionEvent& event);

  // Stops the running recording, if any, through stop_recording; its outcome is dropped. (Quit flow and the
  // orderly end.) Blocking: never on the main thread while its loop serves the page.
  void stop_active(AppHandle& app);

  // ---- for start_recording and stop_recording, with the transition guard held ----

  bool has_active() const;
  void register_active(ActiveRecording recording);
  // Takes the running recording out when its id is exactly `id`; otherwise leaves it and answers none.
  std::optional<ActiveRecording> take_active(std::string_view id);

  // Takes the slot's transcriber thread, if any, for joining when this state goes: a start or stop that
  // failed does not wait for it (it ends by itself once its session's bus has closed).
  void retire_transcriber(TranscriberSlot& slot);

  RecordingEngine& engine() const { return *engine_; }
  const std::shared_ptr<const RecordingHooks>& hooks() const { return hooks_; }
  const Clock& clock() const { return *clock_; }
  // The ends of stopped recordings that the store has yet to take.
  UnwrittenEnds& unwritten_ends() const { return *unwritten_ends_; }

 private:
  enum class Change { pause, resume };
  expected<void, CommandError> change(Change what, std::optional<std::string_view> id);

  const std::shared_ptr<RecordingEngine> engine_;
  const std::shared_ptr<const RecordingHooks> hooks_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<UnwrittenEnds> unwritten_ends_;
  mutable std::mutex active_mutex_;       // guards active_ and active_clock_
  std::optional<ActiveRecording> active_;
  // The running recording's time, started when it was registered and held while it is paused, as the
  // pages' clocks run.
  std::unique_ptr<audio::RecordingClock> active_clock_;
  std::mutex transition_;                 // the transition guard; no data
  // The troubled sources of the recording `id` names; a report for another recording starts afresh.
  struct Sources {
    std::string id;
    std::optional<std::int64_t> failing_since[2];  // by SourceKind
    std::vector<LostSource> lost;
  };
  mutable std::mutex sources_mutex_;      // guards sources_
  Sources sources_;
  std::mutex retired_mutex_;              // guards retired_
  std::vector<NamedThread> retired_;
};

// {recording.not_found, "没有这个进行中的录音"}
CommandError no_such_active_recording();

}  // namespace mavren::app
