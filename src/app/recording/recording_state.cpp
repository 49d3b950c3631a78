/*
 * Keeps the running recording from the start that registers it to the stop that takes it out, and
 * steers its session in between. A start or stop first takes the transition guard; registering
 * creates the recording's clock, pause and resume move session and clock together under one lock,
 * and taking it out drops the clock. Trouble with sources is noted under a separate lock and
 * joined to the rest when a page asks for the running recording. Transcriber threads that nobody
 * waits for are collected and joined at destruction.
 */
#include "app/recording/recording_state.h"

#include <utility>
#include <variant>

#include "app/recording/stop.h"

namespace mavren::app {

CommandError no_such_active_recording() {
  return CommandError::make("recording.not_found", "没有这个进行中的录音");
}

RecordingState::RecordingState(std::shared_ptr<RecordingEngine> engine, RecordingHooks hooks,
                               std::shared_ptr<const Clock> clock)
    : engine_(std::move(engine)),
      hooks_(std::make_shared<const RecordingHooks>(std::move(hooks))),
      clock_(std::move(clock)),
      unwritten_ends_(std::make_shared<UnwrittenEnds>()) {}

RecordingState::~RecordingState() {
  // A recording still registered is stopped by its session's own destructor first (ActiveRecording's
  // order), which closes its transcriber's bus.
  active_.reset();
  // Joining blocks until the thread has ended, so a retired transcriber must be able to finish by
  // itself.
  for (auto& thread : retired_) (void)thread.join();
}

void RecordingState::retire_transcriber(TranscriberSlot& slot) {
  std::optional<NamedThread> thread;
  {
    std::lock_guard lock(slot.mutex);
    // Swapping leaves the slot empty, so a later call finds nothing; a moved-from optional would
    // still count as holding a thread. The slot's lock is released before the retired list's is
    // taken.
    thread.swap(slot.thread);
  }
  if (!thread) return;
  std::lock_guard lock(retired_mutex_);
  retired_.push_back(std::move(*thread));
}

expected<RecordingState::Transition, CommandError> RecordingState::begin_transition() {
  // The lock moves out to the caller and frees the mutex when it is destroyed. A std::mutex must
  // be unlocked by the thread that locked it, so the guard has to stay on the caller's thread.
  Transition guard(transition_, std::try_to_lock);
  if (!guard.owns_lock()) return unexpected(CommandError::make("recording.busy", "录音正在启动或收尾"));
  return guard;
}

std::optional<audio::SessionState> RecordingState::session_state() const {
  std::lock_guard lock(active_mutex_);
  if (!active_) return std::nullopt;
  return active_->session->state();
}

std::optional<std::string> RecordingState::active_id() const {
  std::lock_guard lock(active_mutex_);
  if (!active_) return std::nullopt;
  return active_->id;
}

std::optional<RunningRecording> RecordingState::running() const {
  std::optional<RunningRecording> running;
  {
    std::lock_guard lock(active_mutex_);
    if (!active_) return std::nullopt;
    // Id, state and time are copied under one lock, so they belong to the same recording.
    running = RunningRecording{active_->id, active_->session->state(),
                               std::chrono::duration_cast<std::chrono::milliseconds>(active_clock_->elapsed()), {}};
  }
  std::lock_guard lock(sources_mutex_);
  // The recording may have changed between the two locks, and sources_ may still describe an
  // earlier one; the id check keeps foreign losses out.
  if (sources_.id == running->id) running->lost = sources_.lost;
  return running;
}

// For example, a mic that fails at 1000 and again at 1400 and is lost at 2000 is kept as lost
// since 1000; had it recovered at 1200, the loss would count from 1400. A loss with no failure
// noted before it counts from the moment of the report.
void RecordingState::note_source_event(std::string_view id, const audio::SessionEvent& event) {
  std::lock_guard lock(sources_mutex_);
  if (sources_.id != id) sources_ = Sources{std::string(id), {}, {}};
  if (const auto* failed = std::get_if<audio::SourceFailedEvent>(&event)) {
    auto& since = sources_.failing_since[static_cast<int>(failed->source)];
    if (!since) since = clock_->wall_ms();  // the first failure of a run of them is when the sound stopped
  } else if (const auto* recovered = std::get_if<audio::SourceRecoveredEvent>(&event)) {
    sources_.failing_since[static_cast<int>(recovered->source)].reset();
  } else if (const auto* lost = std::get_if<audio::SourceLostEvent>(&event)) {
    const auto since = sources_.failing_since[static_cast<int>(lost->source)];
    sources_.lost.push_back(LostSource{lost->source, since.value_or(clock_->wall_ms())});
  }
}

expected<void, CommandError> RecordingState::change(Change what, std::optional<std::string_view> id) {
  // Held across the engine's call: the session is never stopped half-way through a pause. The engine
  // reports the new state to the sink on this thread, which is why the sink takes no lock of ours.
  std::lock_guard lock(active_mutex_);
  // Without an id, whichever recording is running is meant; with one, a command for a recording
  // that has since ended cannot touch its successor.
  if (!active_ || (id && *id != active_->id)) return unexpected(no_such_active_recording());
  auto done = what == Change::pause ? active_->session->pause() : active_->session->resume();
  if (!done) return unexpected(audio::audio_error_to_command_error(done.error()));
  // Reached only when the engine agreed, so a refused pause leaves the clock running along with
  // the session.
  if (what == Change::pause) {
    active_clock_->pause();
  } else {
    active_clock_->resume();
  }
  return {};
}

expected<void, CommandError> RecordingState::pause_active() { return change(Change::pause, std::nullopt); }
expected<void, CommandError> RecordingState::resume_active() { return change(Change::resume, std::nullopt); }
expected<void, CommandError> RecordingState::pause(std::string_view id) { return change(Change::pause, id); }
expected<void, CommandError> RecordingState::resume(std::string_view id) { return change(Change::resume, id); }

void RecordingState::toggle_pause() {
  // The read and the call lock separately; a stop in between makes the call answer not-found, dropped.
  auto state = session_state();
  if (state == audio::SessionState::paused) {
    (void)resume_active();
  } else if (state == audio::SessionState::recording) {
    (void)pause_active();
  }
}

void RecordingState::stop_active(AppHandle& app) {
  // active_id copies the id and releases its lock first; the stop takes the recording out through
  // take_active, which locks the same non-recursive mutex.
  if (auto id = active_id()) (void)stop_recording(app, *id);
}

bool RecordingState::has_active() const {
  std::lock_guard lock(active_mutex_);
  return active_.has_value();
}

// Replaces active_ without a check: a recording still registered would be destroyed here, under
// the lock, so callers rule that out with has_active. The new clock starts the recording's time
// from zero.
void RecordingState::register_active(ActiveRecording recording) {
  std::lock_guard lock(active_mutex_);
  active_ = std::move(recording);
  active_clock_ = std::make_unique<audio::RecordingClock>(clock_);
}

std::optional<ActiveRecording> RecordingState::take_active(std::string_view id) {
  std::lock_guard lock(active_mutex_);
  if (!active_ || active_->id != id) return std::nullopt;
  active_clock_.reset();
  // exchange leaves active_ empty; a plain move would leave it engaged with a null session. From
  // here on the caller owns the session, and the state reports no recording.
  return std::exchange(active_, std::nullopt);
}

}  // namespace mavren::app
