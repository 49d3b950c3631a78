#include "audio/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>
#include "tests/support/goertzel.h"

namespace mavren::audio {
namespace {

using test::goertzel_amplitude;

using std::chrono::seconds;

struct Fixture {
  std::shared_ptr<AudioBus> bus = std::make_shared<AudioBus>();
  FrameReceiver frames = bus->subscribe();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);

  // Every frame published so far.
  std::vector<AudioFrame> take() {
    std::vector<AudioFrame> out;
    while (auto frame = frames.recv_timeout(std::chrono::nanoseconds(0))) out.push_back(*frame);
    return out;
  }
};

std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + float(i) * 1e-5f;
  return v;
}

// A 48 kHz stereo device playing a 1 kHz sine, through a running pipeline thread: numbered frames of a
// 16 kHz 1 kHz sine at the same level, with nothing else in them, and every captured sample framed.
TEST(Pipeline, FortyEightKilohertzStereoSineComesOutAsSixteenKilohertzSine) {
  Fixture f;
  auto [writer, reader] = SampleRing::create(SampleRing::kSessionCapacity);
  auto handle = start_pipeline(SourceKind::system, std::move(reader), 48000, 2, f.bus, f.paused, 0);
  ASSERT_TRUE(handle);
  const std::size_t frames_48k = 48000 * 2;  // two seconds
  std::vector<float> block;
  for (std::size_t i = 0; i < frames_48k; ++i) {
    const float s = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
    block.push_back(s);         // left
    block.push_back(s * 0.5f);  // right, quieter: the mono sum is 0.375 of full
    if (block.size() == 960) {  // 10 ms device buffers
      ASSERT_EQ(writer.push(block), block.size());
      block.clear();
    }
  }
  EXPECT_EQ(handle->stop(), 200u * 160u);

  const std::vector<AudioFrame> frames = f.take();
  ASSERT_EQ(frames.size(), 200u);
  std::vector<float> mono;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].seq, i * 160);
    EXPECT_EQ(frames[i].source, SourceKind::system);
    mono.insert(mono.end(), frames[i].samples->begin(), frames[i].samples->end());
  }
  // Skip the filter's run-in and run-out; 1.6 s is a whole number of 1 kHz periods.
  const std::vector<float> steady(mono.begin() + 1600, mono.begin() + 1600 + 25600);
  EXPECT_NEAR(goertzel_amplitude(steady, 1000.0, 16000.0), 0.375, 0.375 * 0.01);
  double total = 0.0;
  for (float s : steady) total += double(s) * s;
  const double tone = 0.375 * 0.375 / 2.0 * double(steady.size());
  EXPECT_LT(std::abs(total - tone) / tone, 0.01);  // nothing but the tone
  for (double other : {500.0, 2000.0, 3000.0, 7000.0})
    EXPECT_LT(goertzel_amplitude(steady, other, 16000.0), 0.375 * 1e-3) << other;
}

// A 16 kHz mono source driven pass by pass: frames and their numbers across pause, resume, a restart
// (a new pipeline carrying on from the number the old one returned) and the final drain.
TEST(Pipeline, FramesAndSequenceAcrossPauseResumeRestartAndStop) {
  Fixture f;
  auto [writer, reader] = SampleRing::create(8192);
  auto pipeline = Pipeline::create(SourceKind::mic, std::move(reader), 16000, 1, f.bus, f.paused, 0);
  ASSERT_TRUE(pipeline);
  EXPECT_FALSE(pipeline->run_once());  // empty ring

  writer.push(ramp(500));  // three frames, 20 samples wait
  EXPECT_TRUE(pipeline->run_once());
  std::vector<AudioFrame> frames = f.take();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].seq, 320u);
  EXPECT_FLOAT_EQ((*frames[1].samples)[0], 160 * 1e-5f);

  f.paused->store(true);
  writer.push(ramp(1000));
  EXPECT_TRUE(pipeline->run_once());
  EXPECT_TRUE(f.take().empty());  // nothing while paused, and the 20 waiting samples are gone

  f.paused->store(false);
  writer.push(ramp(170, 0.5f));
  pipeline->run_once();
  frames = f.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 480u);  // the last number before the pause plus 160
  EXPECT_FLOAT_EQ((*frames[0].samples)[0], 0.5f);

  pipeline->finish();  // the 10 samples short of a frame are dropped
  EXPECT_TRUE(f.take().empty());
  const uint64_t next = pipeline->next_seq();
  EXPECT_EQ(next, 640u);

  // Restart: a new ring and pipeline, numbered on from the old one.
  auto [writer2, reader2] = SampleRing::create(8192);
  auto restarted = Pipeline::create(SourceKind::mic, std::move(reader2), 16000, 1, f.bus, f.paused, next);
  ASSERT_TRUE(restarted);
  writer2.push(ramp(320));
  restarted->run_once();
  frames = f.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 640u);
  EXPECT_EQ(frames[1].seq, 800u);
}

// Stopping a running pipeline with 900 samples in its 16 kHz mono ring: they are framed before the thread
// ends, the last 100 are discarded, and the number returned is the one the sixth frame would carry.
TEST(Pipeline, StopDrainsTheRing) {
  Fixture f;
  auto [writer, reader] = SampleRing::create(4096);
  writer.push(ramp(900));
  auto handle = start_pipeline(SourceKind::mic, std::move(reader), 16000, 0, f.bus, f.paused, 1600);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->stop(), 1600u + 5 * 160);
  const std::vector<AudioFrame> frames = f.take();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.back().seq, 1600u + 4 * 160);
  EXPECT_EQ(handle->stop(), 0u);  // already stopped
}

TEST(Pipeline, UnusableRateFailsToStart) {
  Fixture f;
  auto [writer, reader] = SampleRing::create(16);
  auto handle = start_pipeline(SourceKind::mic, std::move(reader), 0, 1, f.bus, f.paused, 0);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, AudioErrorKind::Device);
  EXPECT_TRUE(handle.error().detail.starts_with("无法创建重采样器:"));
}

}  // namespace
}  // namespace mavren::audio
