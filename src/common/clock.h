// Injectable clocks: production code reads time through a Clock so tests can drive it by hand.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>

namespace mavren {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // Wall-clock time, for what is stored or shown.
  virtual std::chrono::system_clock::time_point wall() const = 0;

  // Milliseconds since the Unix epoch, the form the store keeps.
  std::int64_t wall_ms() const;
};

// The real clocks. Shared, stateless, any thread.
const std::shared_ptr<const Clock>& system_clock();

// A clock that moves only when told. Any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

  std::chrono::steady_clock::time_point monotonic() const override;
  std::chrono::system_clock::time_point wall() const override;

  // Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (it may jump either way; the monotonic clock never does).
  void set_wall(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mutex_;  // guards the two fields below
  std::chrono::steady_clock::time_point monotonic_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace mavren
