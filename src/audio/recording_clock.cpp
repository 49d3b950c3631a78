/*
 * Sums the finished running segments and the open one, if any; an empty segment start is what
 * marks the clock as paused.
 */
#include "audio/recording_clock.h"

namespace mavren::audio {

RecordingClock::RecordingClock(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), segment_start_(clock_->monotonic()) {}

std::chrono::nanoseconds RecordingClock::elapsed() const {
  std::lock_guard lock(mutex_);
  if (!segment_start_) return accumulated_;
  // After 10 s running, 5 s paused and 3 s running: 10 + 3 = 13 s.
  return accumulated_ + (clock_->monotonic() - *segment_start_);
}

void RecordingClock::pause() {
  std::lock_guard lock(mutex_);
  if (!segment_start_) return;
  accumulated_ += clock_->monotonic() - *segment_start_;
  segment_start_.reset();
}

void RecordingClock::resume() {
  std::lock_guard lock(mutex_);
  if (!segment_start_) segment_start_ = clock_->monotonic();
}

}  // namespace mavren::audio
