// The recording's pause-aware clock: how long the recording has been running, paused time excluded. The
// session creates, pauses and resumes it; the writer thread reads it to know how long each track should be.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace mavren::audio {

class RecordingClock {
 public:
  // Running, from zero, with a segment that starts now. `clock` supplies the monotonic time.
  explicit RecordingClock(std::shared_ptr<const Clock> clock = system_clock());
  RecordingClock(const RecordingClock&) = delete;
  RecordingClock& operator=(const RecordingClock&) = delete;

  // Every operation takes the clock's own lock for its duration only; any thread.
  std::chrono::nanoseconds elapsed() const;
  // Ends the running segment, adding it to the total; nothing when already paused.
  void pause();
  // Starts a segment now; nothing when already running.
  void resume();

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;  // guards accumulated_ and segment_start_
  std::chrono::nanoseconds accumulated_{0};
  std::optional<std::chrono::steady_clock::time_point> segment_start_;
};

}  // namespace mavren::audio
