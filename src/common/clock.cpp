/*
 * A shared real clock forwards to the standard library, while a manual one keeps both readings
 * under one mutex, so one thread can advance time as another reads it.
 */
#include "common/clock.h"

namespace mavren {

std::int64_t Clock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
}

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const std::shared_ptr<const Clock>& system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Monotonic time starts an hour past its epoch, so subtracting up to an hour never goes negative.
ManualClock::ManualClock(std::chrono::system_clock::time_point wall_start)
    : monotonic_(std::chrono::hours(1)), wall_(wall_start) {}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

std::chrono::system_clock::time_point ManualClock::wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  monotonic_ += d;
  // The cast drops what the wall clock's tick can't hold: with microsecond ticks, 1500 ns moves it
  // 1 us.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

}  // namespace mavren
