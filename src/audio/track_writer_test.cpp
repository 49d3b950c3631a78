/*
 * Checks the writer and the repair through the bytes they leave on disk, read back as raw header
 * fields and as decoded WAV files. Conversion and header layout are tested as pure functions. The
 * refresh timing runs on a manual clock that moves only when advanced, so the 2 s limit can be hit
 * exactly. Failures are provoked with a missing directory, a full device and a file size limit.
 */
#include "audio/track_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/track_writer_testing.h"

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::file_bytes;
using testing::header_field;
using testing::read_wav;

// Half-way and tiny values show the truncation toward zero: 0.5 gives 16383.5 and becomes 16383,
// while -3.1e-5 gives about -1.016 and becomes -1. Infinities are clamped like other values out of
// range.
TEST(TrackWriter, SampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::int16_t>> cases = {
      {0.0f, 0},       {1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},  {-0.5f, -16383},
      {1.5f, 32767},   {-2.0f, -32767}, {nan, 0},       {inf, 32767},   {-inf, -32767},
      {1e-5f, 0},      {-3.1e-5f, -1},
  };
  for (auto [in, out] : cases) EXPECT_EQ(to_pcm16(in), out) << in;
}

TEST(TrackWriter, HeaderSizesSaturate) {
  struct Case {
    std::uint64_t samples;
    std::uint32_t riff;
    std::uint32_t data;
  };
  const Case cases[] = {
      {0, 36, 0},
      {500'000, 1'000'036, 1'000'000},
      {0x7FFFFFF0ull, 0xFFFFFFFF, 0xFFFFFFE0},  // the data size fits, the RIFF size does not
      {0x80000000ull, 0xFFFFFFFF, 0xFFFFFFFF},  // 2^31 samples
      {std::numeric_limits<std::uint64_t>::max(), 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    const auto h = wav_header(c.samples);
    auto u32 = [&](std::size_t at) {
      // The top byte is widened to unsigned first, because shifting a byte of 0x80 or more left by
      // 24 as an int would reach the sign bit.
      return static_cast<std::uint32_t>(h[at]) | h[at + 1] << 8 | h[at + 2] << 16 | static_cast<std::uint32_t>(h[at + 3]) << 24;
    };
    EXPECT_EQ(u32(4), c.riff) << c.samples;
    EXPECT_EQ(u32(40), c.data) << c.samples;
  }
  // The empty header, byte for byte.
  const std::vector<std::uint8_t> empty = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                           16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0,
                                           2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  const auto h = wav_header(0);
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), empty);
}

TEST(TrackWriter, CreateGivesValidEmptyWavAndTruncates) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  { std::ofstream(path) << std::string(1000, 'x'); }
  auto writer = TrackWriter::create(path);
  ASSERT_TRUE(writer.has_value());
  // The 1000 old bytes are gone, and the header is on file while the writer is still open, so it
  // did not wait in the buffer.
  EXPECT_EQ(std::filesystem::file_size(path), 44u);
  auto wav = read_wav(path);
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->sample_rate, 16000);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_TRUE(wav->samples.empty());
}

TEST(TrackWriter, CreateFailuresAreIo) {
  TempDir dir;
  // The two paths fail at different steps: the missing directory makes the open fail, while
  // /dev/full opens but refuses the header write.
  for (const std::filesystem::path& path : {dir / "missing" / "mic.wav", std::filesystem::path("/dev/full")}) {
    auto writer = TrackWriter::create(path);
    ASSERT_FALSE(writer.has_value()) << path;
    EXPECT_EQ(writer.error().kind, AudioErrorKind::Io) << path;
    EXPECT_TRUE(writer.error().display().starts_with("文件读写失败:")) << writer.error().display();
  }
}

TEST(TrackWriter, HeaderIsRefreshedAndSyncedOnceTwoSecondsHavePassed) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  auto clock = std::make_shared<ManualClock>();
  auto writer = TrackWriter::create(path, clock);
  ASSERT_TRUE(writer.has_value());
  const std::vector<float> second(16000, 0.25f);

  ASSERT_TRUE(writer->write_samples(second));
  // One millisecond short of the interval; the following step reaches exactly 2000 ms, which must
  // already count as due.
  clock->advance(1999ms);
  ASSERT_TRUE(writer->write_samples(second));
  EXPECT_EQ(header_field(path, 40), 0u);  // not due yet
  clock->advance(1ms);
  ASSERT_TRUE(writer->write_samples(second));
  EXPECT_EQ(writer->samples(), 48000u);
  // Three appends of 16000 samples make 48000, or 96000 data bytes; the RIFF size adds 36.
  EXPECT_EQ(header_field(path, 40), 96000u);
  EXPECT_EQ(header_field(path, 4), 96036u);
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 96000u);  // the buffer went out with the refresh
  ASSERT_EQ(read_wav(path)->samples, std::vector<std::int16_t>(48000, 8191));

  // The next refresh is due 2 s after this one, not after the creation.
  clock->advance(1500ms);
  // Goes out in three blocks, and each checks the clock at 1500 ms after the refresh, so none
  // rewrites the header.
  ASSERT_TRUE(writer->write_silence(40000));
  EXPECT_EQ(header_field(path, 40), 96000u);
  clock->advance(500ms);
  ASSERT_TRUE(writer->write_silence(1));
  // 48000 + 40000 + 1 samples, at 2 bytes each.
  EXPECT_EQ(header_field(path, 40), 2u * 88001u);
}

TEST(TrackWriter, ReleaseWritesOutBufferButLeavesHeader) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  {
    auto writer = TrackWriter::create(path);
    ASSERT_TRUE(writer.has_value());
    // These 200 bytes fit in the buffer, so they reach the file only when the writer is released.
    ASSERT_TRUE(writer->write_samples(std::vector<float>(100, -1.0f)));
    TrackWriter moved = std::move(*writer);  // a moved-from writer closes nothing
    EXPECT_EQ(moved.samples(), 100u);
  }
  // 44 header bytes plus 200 data bytes; the header still announces no data, the state
  // repair_track is meant for.
  EXPECT_EQ(std::filesystem::file_size(path), 244u);
  EXPECT_EQ(header_field(path, 40), 0u);
}

TEST(TrackWriter, FailedAppendIsIoAndCountsNothing) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  // The limit leaves room for 20000 data bytes. The first append needs 16000 and fits; the second
  // flushes up to 16384, then hits the limit in its next 8192-byte block. Each step returns its
  // own code, so a failure shows which one went wrong.
  const int code = testing::with_file_size_limit(44 + 20000, [&] {
    auto writer = TrackWriter::create(path);
    if (!writer) return 1;
    if (!writer->write_samples(std::vector<float>(8000, 0.1f))) return 2;
    auto failed = writer->write_samples(std::vector<float>(8000, 0.1f));
    if (failed || failed.error().kind != AudioErrorKind::Io) return 3;
    if (writer->samples() != 8000) return 4;
    // The header refresh fails too and stays due.
    if (writer->refresh_header()) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(RepairTrack, TrustsTheFileLength) {
  struct Case {
    std::size_t length;
    std::uint64_t samples;
    std::size_t repaired_length;
  };
  // For 1'000'045 bytes the odd last byte is dropped, and (1'000'044 - 44) / 2 gives 500'000
  // samples. Lengths 44 to 46 probe the edge: no data, half a sample, one sample.
  const Case cases[] = {
      {1'000'045, 500'000, 1'000'044}, {30, 0, 44}, {0, 0, 44}, {44, 0, 44}, {45, 0, 44}, {46, 1, 46},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir / "system.wav";
    std::vector<std::uint8_t> bytes(c.length);
    // Varying bytes make shifted or overwritten samples visible in the comparison below.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    if (c.length >= 44) {
      // Its count of 3 matches none of the expected results, so a repair that believed the old
      // header would fail every case that has one.
      const auto stale = wav_header(3);  // a header left from an earlier refresh
      std::copy(stale.begin(), stale.end(), bytes.begin());
    }
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the repair opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    auto repaired = repair_track(path);
    ASSERT_TRUE(repaired.has_value()) << c.length;
    EXPECT_EQ(*repaired, c.samples) << c.length;
    const auto after = file_bytes(path);
    // Must hold before the comparison, which starts 44 bytes into the contents.
    ASSERT_EQ(after.size(), c.repaired_length) << c.length;
    EXPECT_EQ(header_field(path, 40), 2 * c.samples) << c.length;
    // The samples are kept as they were.
    EXPECT_TRUE(std::equal(after.begin() + 44, after.end(), bytes.begin() + 44)) << c.length;
    auto wav = read_wav(path);
    ASSERT_TRUE(wav.has_value()) << c.length;
    EXPECT_EQ(wav->samples.size(), c.samples) << c.length;
  }
}

TEST(RepairTrack, MissingFileIsIo) {
  TempDir dir;
  auto repaired = repair_track(dir / "mic.wav");
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().kind, AudioErrorKind::Io);
  // The repair opens without creating, so a wrong path leaves no empty track behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "mic.wav"));
}

}  // namespace
}  // namespace mavren::audio
