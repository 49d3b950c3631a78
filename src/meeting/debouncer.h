// Turns noisy scans into two clean events: a meeting is confirmed when consecutive scans pick the same
// application, and ends when no application at all has been picked for the grace period.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include "meeting/records.h"
#include "meeting/scan.h"

namespace mavren::meeting {

class MeetingDebouncer {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit MeetingDebouncer(std::uint32_t hits_needed = 2,
                            std::chrono::steady_clock::duration grace = std::chrono::seconds(10))
      : hits_needed_(hits_needed), grace_(grace) {}

  // Feeds one scan read at `now` (monotonic, read after the scan).
  std::optional<MeetingEvent> update(Instant now, const MeetingScan& scan) {
    return feed(now, pick_meeting_candidate(scan));
  }
  // The same with the scan's pick already made.
  std::optional<MeetingEvent> feed(Instant now, std::optional<MeetingDetection> candidate);

 private:
  enum class Phase : std::uint8_t { idle, confirming, active };
  std::optional<MeetingEvent> confirm(Instant now, MeetingDetection candidate);

  std::uint32_t hits_needed_;
  std::chrono::steady_clock::duration grace_;
  Phase phase_ = Phase::idle;
  MeetingDetection candidate_;  // while confirming
  std::uint32_t hits_ = 0;      // while confirming
  Instant last_seen_{};         // while active
};

}  // namespace mavren::meeting
