#include "media/progress_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace mavren::media {
namespace {

using std::chrono::milliseconds;

TEST(ProgressThrottle, OneReportPerIntervalAndTheEndAlways) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<float> sent;
  auto progress = throttle_progress([&](float r) { sent.push_back(r); }, clock);
  struct Step {
    milliseconds after;  // since the step before
    float ratio;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), 0.0f},    // the first goes through
      {milliseconds(40), 0.1f},   // too soon
      {milliseconds(59), 0.2f},   // 99 ms after the first: still too soon
      {milliseconds(1), 0.3f},    // 100 ms
      {milliseconds(250), 0.4f},  // a long gap: at once
      {milliseconds(1), 1.0f},    // the end, however soon
      {milliseconds(1), 1.0f},    // the end once more: nothing new to tell
      {milliseconds(100), 1.0f},  // an interval later it may be told again
  };
  for (const auto& step : steps) {
    clock->advance(step.after);
    progress(step.ratio);
  }
  EXPECT_EQ(sent, (std::vector<float>{0.0f, 0.3f, 0.4f, 1.0f, 1.0f}));
}

// A long job reporting every millisecond, as the in-process decoder does per packet: about one event per
// 100 ms of its run, and its last report.
TEST(ProgressThrottle, AFloodOfReportsBecomesAboutTenASecond) {
  auto clock = std::make_shared<ManualClock>();
  int count = 0;
  float last = -1;
  auto progress = throttle_progress([&](float r) { ++count, last = r; }, clock);
  constexpr int kReports = 150000;
  for (int i = 1; i <= kReports; ++i) {
    clock->advance(milliseconds(1));
    progress(static_cast<float>(i) / kReports);
  }
  EXPECT_LE(count, kReports / 100 + 2);
  EXPECT_GE(count, kReports / 100 - 1);
  EXPECT_EQ(last, 1.0f);
}

}  // namespace
}  // namespace mavren::media
