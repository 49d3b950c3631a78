/*
 * Runs mix_tracks on WAV files in a temporary directory and compares the resulting samples, sizes,
 * bytes or errors. Regular inputs come from write_wav, while the truncated and unfinished ones are
 * made with TrackWriter, whose header can be left behind its data. The cases cover summing with
 * clamping, refusals that must leave the disk as it was, the plain copy of a single track, and
 * tracks whose header disagrees with their contents.
 */
#include "audio/mixdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "audio/track_writer.h"
#include "audio/track_writer_testing.h"

namespace mavren::audio {
namespace {

using testing::TempDir;
using testing::file_bytes;
using testing::read_wav;
using testing::write_wav;

// A sawtooth with a period of 2001 samples, running from -1000 * scale to 1000 * scale. A scale
// beyond 32 in either direction would leave the 16-bit range.
std::vector<std::int16_t> ramp(std::size_t n, int scale) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>((static_cast<int>(i % 2001) - 1000) * scale);
  return v;
}

TEST(Mixdown, SumsClampedAndAsLongAsTheLongestTrack) {
  TempDir dir;
  // Track a holds 16000 samples, b 40000; the first positions hold the clamping cases.
  auto a = ramp(16'000, 7);
  auto b = ramp(40'000, -3);
  const std::vector<std::pair<std::int16_t, std::int16_t>> edges = {
      {20000, 20000}, {-20000, -20000}, {20000, -5000}, {-32768, -1}, {32767, 0}};
  // Overwrites the start of both ramps, so each pair is mixed at its own position.
  for (std::size_t i = 0; i < edges.size(); ++i) std::tie(a[i], b[i]) = edges[i];
  ASSERT_TRUE(write_wav(dir / "mic.wav", a));
  ASSERT_TRUE(write_wav(dir / "system.wav", b));

  const std::vector<std::filesystem::path> tracks = {dir / "mic.wav", dir / "system.wav"};
  auto mixed = mix_tracks(tracks, dir / "mixed.wav");
  ASSERT_TRUE(mixed.has_value()) << mixed.error().display();
  EXPECT_EQ(*mixed, 40'000u);
  const auto out = read_wav(dir / "mixed.wav");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ASSERT_EQ(out->samples.size(), 40'000u);
  // The sums are 40000, -40000, 15000, -32769 and 32767. The lower limit is -32767, not -32768,
  // because the mix is clamped to -1.0 and full scale is 32767.
  const std::vector<std::int16_t> expected_edges = {32767, -32767, 15000, -32767, 32767};
  EXPECT_EQ(std::vector<std::int16_t>(out->samples.begin(), out->samples.begin() + 5), expected_edges);
  for (std::size_t i = edges.size(); i < out->samples.size(); ++i) {
    // Past its 16000 samples, a counts as silence. Before that both ramps are in phase, so the sum
    // is four times the ramp step, at most 4000 in size, and does not reach the clamp.
    const int sum = (i < a.size() ? a[i] : 0) + b[i];
    ASSERT_EQ(out->samples[i], std::clamp(sum, -32767, 32767)) << i;
  }
  // A 44-byte header and two bytes for each of the 40000 samples.
  EXPECT_EQ(std::filesystem::file_size(dir / "mixed.wav"), 44u + 80'000u);
}

TEST(Mixdown, RefusesBadInputsBeforeWritingAnything) {
  TempDir dir;
  ASSERT_TRUE(write_wav(dir / "good.wav", ramp(100, 1)));
  // This file and the next two each differ from the good one in a single property: rate, channel
  // count or sample width.
  ASSERT_TRUE(write_wav(dir / "48k.wav", ramp(100, 1), 48000));
  ASSERT_TRUE(write_wav(dir / "stereo.wav", ramp(100, 1), 16000, 2));
  ASSERT_TRUE(write_wav(dir / "24bit.wav", ramp(100, 1), 16000, 1, SF_FORMAT_PCM_24));
  { std::ofstream(dir / "text.wav") << "not audio at all, just some text that is long enough"; }
  ::symlink((dir / "good.wav").c_str(), (dir / "link.wav").c_str());

  // Only the start of the text is compared, because a Device error ends with libsndfile's own
  // description.
  struct Case {
    std::vector<std::string> inputs;
    std::string output;
    AudioErrorKind kind;
    std::string text;  // the start of the display text
  };
  const std::string bad_format = "状态不允许该操作:分轨格式必须是 16kHz 单声道 16-bit";
  const std::string overwrite = "状态不允许该操作:混音输出不能覆盖输入分轨";
  // The row that mixes good.wav and stereo.wav into good.wav breaks two rules, format and
  // overwriting. Expecting the overwrite text also fixes the order: that check comes before any
  // track is opened.
  const Case cases[] = {
      {{}, "out.wav", AudioErrorKind::InvalidState, "状态不允许该操作:没有可混音的分轨"},
      {{"good.wav", "48k.wav"}, "out.wav", AudioErrorKind::InvalidState, bad_format},
      {{"stereo.wav", "good.wav"}, "out.wav", AudioErrorKind::InvalidState, bad_format},
      {{"good.wav", "24bit.wav"}, "out.wav", AudioErrorKind::InvalidState, bad_format},
      {{"good.wav", "missing.wav"}, "out.wav", AudioErrorKind::Device,
       "音频设备错误:无法读取 " + (dir / "missing.wav").string() + ":"},
      {{"text.wav", "good.wav"}, "out.wav", AudioErrorKind::Device,
       "音频设备错误:无法读取 " + (dir / "text.wav").string() + ":"},
      // The output may not be one of the inputs, under any name.
      {{"good.wav", "stereo.wav"}, "good.wav", AudioErrorKind::InvalidState, overwrite},
      {{"stereo.wav", "good.wav"}, "link.wav", AudioErrorKind::InvalidState, overwrite},
      {{"good.wav"}, "./good.wav", AudioErrorKind::InvalidState, overwrite},
  };
  for (const auto& c : cases) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& name : c.inputs) inputs.push_back(dir / name);
    // Three rows aim the output at good.wav, by name, through the link and through "./", so its
    // bytes must be the same after the call.
    const auto before = file_bytes(dir / "good.wav");
    auto mixed = mix_tracks(inputs, dir.path() / c.output);
    ASSERT_FALSE(mixed.has_value()) << c.text;
    EXPECT_EQ(mixed.error().kind, c.kind) << c.text;
    EXPECT_TRUE(mixed.error().display().starts_with(c.text)) << mixed.error().display();
    // Holds even for rows whose second track is the bad one, since the writer is created after all
    // tracks have been checked.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << c.text;
    EXPECT_EQ(file_bytes(dir / "good.wav"), before) << c.text;
  }
}

TEST(Mixdown, OneTrackIsCopiedByteForByte) {
  TempDir dir;
  ASSERT_TRUE(write_wav(dir / "system.wav", ramp(48'000, 5)));
  const std::vector<std::filesystem::path> tracks = {dir / "system.wav"};
  auto mixed = mix_tracks(tracks, dir / "mixed.wav");
  ASSERT_TRUE(mixed.has_value());
  // The count is taken from the track's header, as a copy writes no samples of its own.
  EXPECT_EQ(*mixed, 48'000u);
  EXPECT_EQ(file_bytes(dir / "mixed.wav"), file_bytes(dir / "system.wav"));
}

TEST(Mixdown, TracksCutShortOrNeverFinished) {
  TempDir dir;
  // A header that promises 32000 samples over a file that holds 10000: the track ends where its file ends.
  {
    auto writer = TrackWriter::create(dir / "short.wav");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write_samples(std::vector<float>(10'000, 0.25f)));
    ASSERT_TRUE(writer->refresh_header());
  }
  {
    // Opening for both input and output keeps the existing contents, so the write at offset 0
    // replaces the header and leaves the 10000 samples behind it.
    std::fstream f(dir / "short.wav", std::ios::in | std::ios::out | std::ios::binary);
    const auto header = wav_header(32'000);
    f.write(reinterpret_cast<const char*>(header.data()), header.size());
  }
  ASSERT_TRUE(write_wav(dir / "long.wav", std::vector<std::int16_t>(20'000, 100)));
  const std::vector<std::filesystem::path> tracks = {dir / "short.wav", dir / "long.wav"};
  auto mixed = mix_tracks(tracks, dir / "mixed.wav");
  ASSERT_TRUE(mixed.has_value()) << mixed.error().display();
  // The length comes from samples actually read: 20000 from the long track, not the 32000 that the
  // short one announces.
  EXPECT_EQ(*mixed, 20'000u);
  auto out = read_wav(dir / "mixed.wav")->samples;
  // 0.25 * 32767 = 8191.75 is stored as 8191, and the long track adds 100. After 10000 samples
  // only that 100 remains.
  EXPECT_EQ(std::count(out.begin(), out.begin() + 10'000, 8191 + 100), 10'000);
  EXPECT_EQ(std::count(out.begin() + 10'000, out.end(), 100), 10'000);

  // Tracks whose headers still say 0 samples (data behind them is not read): an empty output.
  for (const char* name : {"a.wav", "b.wav"}) {
    auto writer = TrackWriter::create(dir / name);
    // No refresh_header follows, so the 5000 samples stay behind a header that says 0.
    ASSERT_TRUE(writer->write_samples(std::vector<float>(5'000, 0.5f)));
  }
  const std::vector<std::filesystem::path> unfinished = {dir / "a.wav", dir / "b.wav"};
  auto empty = mix_tracks(unfinished, dir / "empty.wav");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  // Neither track yields a sample in the first block, so the loop ends at once and the output is a
  // bare header.
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.wav"), 44u);
}

}  // namespace
}  // namespace mavren::audio
