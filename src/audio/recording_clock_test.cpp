#include "audio/recording_clock.h"

#include <gtest/gtest.h>

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;

TEST(RecordingClock, CountsOnlyRunningTime) {
  auto clock = std::make_shared<ManualClock>();
  RecordingClock recording(clock);
  clock->advance(10s);
  EXPECT_EQ(recording.elapsed(), 10s);
  recording.pause();
  recording.pause();  // already paused: nothing changes
  clock->advance(5s);
  EXPECT_EQ(recording.elapsed(), 10s);
  recording.resume();
  clock->advance(3s);
  recording.resume();  // already running: the segment is not restarted
  clock->advance(7s);
  EXPECT_EQ(recording.elapsed(), 20s);
  recording.pause();
  clock->advance(1h);
  EXPECT_EQ(recording.elapsed(), 20s);
}

}  // namespace
}  // namespace mavren::audio
