#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace mavren::audio {
namespace {

TEST(DownmixToMono, AveragesWholeGroupsAndKeepsThePartialOne) {
  struct Case {
    uint16_t channels;
    std::vector<float> interleaved;
    std::vector<float> mono;
    std::vector<float> left;
  };
  const Case cases[] = {
      {2, {0.5f, 0.25f, -1.0f, 1.0f, 0.75f}, {0.375f, 0.0f}, {0.75f}},
      {0, {0.1f, 0.2f}, {0.1f, 0.2f}, {}},  // a device reporting 0 channels is mono
      {3, {0.3f, 0.3f}, {}, {0.3f, 0.3f}},
      {3, {0.3f, 0.6f, 0.9f, 1.0f}, {0.6f}, {1.0f}},
  };
  for (const Case& c : cases) {
    std::vector<float> interleaved = c.interleaved;
    std::vector<float> mono{9.0f};  // appended to, never cleared
    downmix_to_mono(interleaved, c.channels, mono);
    ASSERT_EQ(mono.size(), c.mono.size() + 1) << c.channels;
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(mono[i + 1], c.mono[i]);
    EXPECT_EQ(interleaved, c.left);
  }
}

TEST(Resampler, SixteenKilohertzPassesThroughUnchanged) {
  auto resampler = Resampler::create(16000);
  ASSERT_TRUE(resampler);
  std::vector<float> in(500);
  std::iota(in.begin(), in.end(), 0.0f);
  std::vector<float> out;
  resampler->push(in, out);
  resampler->flush(out);
  EXPECT_EQ(out, in);
}

TEST(Resampler, RefusedRateIsADeviceError) {
  auto resampler = Resampler::create(0);
  ASSERT_FALSE(resampler);
  EXPECT_EQ(resampler.error().kind, AudioErrorKind::Device);
  EXPECT_TRUE(resampler.error().detail.starts_with("无法创建重采样器:")) << resampler.error().detail;
  EXPECT_GT(resampler.error().detail.size(), std::string("无法创建重采样器:").size());
}

// Whatever the push sizes, the output keeps pace with the input by whole chunks, and the flush brings
// the total to exactly the input length at the new rate. After a flush the same resampler serves a new
// stream.
TEST(Resampler, ChunksByTheThousandAndFlushesToTheExactLength) {
  for (uint32_t rate : {48000u, 44100u, 8000u}) {
    auto resampler = Resampler::create(rate);
    ASSERT_TRUE(resampler) << rate;
    for (int stream = 0; stream < 2; ++stream) {
      std::vector<float> out;
      std::vector<float> block(1000);
      std::size_t pushed = 0;
      for (int i = 0; i < 20; ++i) {
        for (std::size_t k = 0; k < block.size(); ++k)
          block[k] = 0.5f * std::sin(2.0 * M_PI * 440.0 * double(pushed + k) / rate);
        resampler->push(block, out);
        pushed += block.size();
        // Nothing comes out for input short of a whole chunk.
        if (pushed < Resampler::kChunkSamples) {
          EXPECT_TRUE(out.empty());
        }
        // Never more than the whole chunks taken so far can give.
        const double chunks_in = double(pushed / Resampler::kChunkSamples * Resampler::kChunkSamples);
        EXPECT_LE(double(out.size()), chunks_in * 16000.0 / rate + 2.0) << rate;
      }
      resampler->flush(out);
      EXPECT_NEAR(double(out.size()), double(pushed) * 16000.0 / rate, 1.0) << rate << " stream " << stream;
    }
  }
}

}  // namespace
}  // namespace mavren::audio
