/*
 * Drives the debouncer with scripted times, so no test waits for a real clock. Each table case
 * gets a fresh debouncer and feeds it the steps in order, so what a step expects depends on the
 * steps before it. The other tests cover a clock that goes back and the path from a whole scan
 * through the candidate pick.
 */
#include "meeting/debouncer.h"

#include <gtest/gtest.h>

namespace mavren::meeting {
namespace {

using namespace std::chrono_literals;

struct Step {
  std::chrono::milliseconds at;  // since the start
  std::optional<MeetingDetection> candidate;
  std::optional<MeetingEvent> expected;
};

struct DebounceCase {
  std::string name;
  std::uint32_t hits_needed;
  std::vector<Step> steps;
};

const MeetingDetection kZoomLow{"zoom", "Zoom", Confidence::low};
// Shares its id with kZoomLow but differs in name and confidence, so the two count toward one
// confirmation and the event shows which of them was kept.
const MeetingDetection kZoomHigh{"zoom", "Zoom Client", Confidence::high};
const MeetingDetection kTeams{"teams", "Microsoft Teams", Confidence::medium};
// Converts to either optional, so it serves both as no candidate and as no event.
const std::nullopt_t kNone = std::nullopt;
MeetingEvent detected(MeetingDetection d) { return MeetingDetected{std::move(d)}; }
const MeetingEvent kEnded = MeetingEnded{};

TEST(MeetingDebouncer, Table) {
  const std::vector<DebounceCase> cases = {
      {"one sighting then none", 2, {{0ms, kZoomHigh, kNone}, {3000ms, kNone, kNone}, {6000ms, kZoomHigh, kNone}}},
      {"two in a row: the second scan's name and confidence",
       2,
       {{0ms, kZoomLow, kNone}, {3000ms, kZoomHigh, detected(kZoomHigh)}}},
      {"alternating never confirms",
       2,
       {{0ms, kZoomHigh, kNone}, {3s, kTeams, kNone}, {6s, kZoomHigh, kNone}, {9s, kTeams, kNone}}},
      {"another app keeps the meeting alive",
       2,
       {{0ms, kZoomHigh, kNone}, {3s, kZoomHigh, detected(kZoomHigh)}, {6s, kTeams, kNone}, {9s, kTeams, kNone},
        {18s, kTeams, kNone}}},
      {"ends at the first reading 10 s after the last sighting, inclusive",
       2,
       {{0ms, kZoomHigh, kNone}, {3s, kZoomHigh, detected(kZoomHigh)}, {6s, kNone, kNone}, {9s, kNone, kNone},
        {12999ms, kNone, kNone}, {13s, kNone, kEnded}, {16s, kNone, kNone}}},
      {"a sighting in between starts the count again",
       2,
       {{0ms, kZoomHigh, kNone}, {3s, kZoomHigh, detected(kZoomHigh)}, {9s, kNone, kNone}, {12s, kTeams, kNone},
        {21s, kNone, kNone}, {22s, kNone, kEnded}}},
      {"after an end it confirms anew",
       2,
       {{0ms, kZoomHigh, kNone}, {1s, kZoomHigh, detected(kZoomHigh)}, {11s, kNone, kEnded}, {12s, kTeams, kNone},
        {13s, kTeams, detected(kTeams)}}},
      {"one hit needed confirms at once", 1, {{0ms, kTeams, detected(kTeams)}, {10s, kNone, kEnded}}},
      {"zero hits needed too", 0, {{0ms, kTeams, detected(kTeams)}}},
  };
  for (const auto& c : cases) {
    // The grace period stays at its default of 10 s, on which the table's times rest: a last
    // sighting at 3 s ends the meeting at 13 s, but not yet at 12.999 s.
    MeetingDebouncer debouncer(c.hits_needed);
    const MeetingDebouncer::Instant start{std::chrono::hours(1)};
    for (const auto& step : c.steps) {
      EXPECT_EQ(debouncer.feed(start + step.at, step.candidate), step.expected) << c.name << " at " << step.at.count();
    }
  }
}

TEST(MeetingDebouncer, ClockBeforeLastSightingSaturates) {
  MeetingDebouncer debouncer;
  const MeetingDebouncer::Instant t{std::chrono::hours(1)};
  // The first of the two hits needed by default; it only starts the count.
  debouncer.feed(t, kZoomHigh);
  // Stops the test on failure, since the readings below mean nothing unless a meeting is active.
  ASSERT_EQ(debouncer.feed(t, kZoomHigh), detected(kZoomHigh));
  // Without the check for an earlier reading the difference would be minus one hour; either way
  // the last sighting has to stay at t.
  EXPECT_EQ(debouncer.feed(t - 1h, kNone), kNone);
  // Still measured from t, so the backward reading has neither shortened nor lengthened the grace
  // period.
  EXPECT_EQ(debouncer.feed(t + 10s, kNone), kEnded);
}

TEST(MeetingDebouncer, UpdatePicksFromTheScan) {
  MeetingDebouncer debouncer;
  MeetingScan scan;
  scan.mic_users = {{"zoom", "Zoom", 10, false}};
  scan.mic_in_use = true;
  const MeetingDebouncer::Instant t{std::chrono::hours(1)};
  // The same scan is fed twice: the first gives a candidate but no event, the second completes the
  // count.
  EXPECT_EQ(debouncer.update(t, scan), kNone);
  EXPECT_EQ(debouncer.update(t + 3s, scan), detected({"zoom", "Zoom", Confidence::high}));
}

}  // namespace
}  // namespace mavren::meeting
