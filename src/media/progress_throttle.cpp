/*
 * Wraps a progress callback in a closure that remembers the last forwarded report and drops those
 * that follow too soon.
 */
#include "media/progress_throttle.h"

#include <optional>
#include <utility>

namespace mavren::media {

std::function<void(float)> throttle_progress(std::function<void(float)> report, std::shared_ptr<const Clock> clock,
                                             std::chrono::milliseconds interval) {
  struct Sent {
    std::chrono::steady_clock::time_point at;
    float ratio = 0;
  };
  return [report = std::move(report), clock = std::move(clock), interval,
          last = std::optional<Sent>()](float ratio) mutable {
    const auto now = clock->monotonic();
    // With 100 ms, reports at 0, 99 and 100 ms pass, fail and pass; a repeated 1.0 waits out the
    // interval.
    const bool due = !last || now - last->at >= interval || (ratio >= 1.0f && last->ratio < 1.0f);
    if (!due) return;
    last = Sent{now, ratio};
    report(ratio);
  };
}

}  // namespace mavren::media
