/*
 * Runs a machine of three phases: idle until a candidate appears, confirming while consecutive
 * scans name the same application, and active until none has been seen for the grace period.
 * Confirmation counts scans and ignores the time between them; only the end of a meeting depends
 * on the clock. A call gives at most one event.
 */
#include "meeting/debouncer.h"

#include <utility>

namespace mavren::meeting {

std::optional<MeetingEvent> MeetingDebouncer::confirm(Instant now, MeetingDetection candidate) {
  phase_ = Phase::active;
  last_seen_ = now;
  hits_ = 0;
  candidate_ = {};
  return MeetingEvent(MeetingDetected{std::move(candidate)});
}

std::optional<MeetingEvent> MeetingDebouncer::feed(Instant now, std::optional<MeetingDetection> candidate) {
  switch (phase_) {
    case Phase::idle:
      if (!candidate) return std::nullopt;
      if (hits_needed_ <= 1) return confirm(now, std::move(*candidate));
      phase_ = Phase::confirming;
      candidate_ = std::move(*candidate);
      hits_ = 1;
      return std::nullopt;
    case Phase::confirming:
      if (!candidate) {
        phase_ = Phase::idle;
        candidate_ = {};
        hits_ = 0;
        return std::nullopt;
      }
      // Only the id is compared, so a changed name or confidence does not restart the count.
      if (candidate->app_id != candidate_.app_id) {
        candidate_ = std::move(*candidate);
        hits_ = 1;
        return std::nullopt;
      }
      ++hits_;
      if (hits_ >= hits_needed_) return confirm(now, std::move(*candidate));
      candidate_ = std::move(*candidate);
      return std::nullopt;
    case Phase::active:
      // Any application renews the sighting, not just the confirmed one.
      if (candidate) {
        last_seen_ = now;
        return std::nullopt;
      }
      // A clock reading before the last sighting counts as no time at all.
      if (now > last_seen_ && now - last_seen_ >= grace_) {
        phase_ = Phase::idle;
        return MeetingEvent(MeetingEnded{});
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace mavren::meeting
