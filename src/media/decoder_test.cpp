#include "media/decoder.h"
#include "media/ffmpeg_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "media/media_testing.h"
#include "tests/support/goertzel.h"

namespace mavren::media {
namespace {

using testing::TempDir;

// Fixtures made by the real ffmpeg program when a test first asks for them, kept for the suite.
class Decoder : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path fixture(const std::string& name) {
    if (dir_ == nullptr) dir_ = new TempDir;
    const auto path = *dir_ / name;
    if (std::filesystem::exists(path)) return path;
    const std::vector<std::string> video{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3"};
    if (name == "mono16k.wav") testing::make_tone(path, 2.0, 1000, 16000, 1, {"-c:a", "pcm_s16le"});
    if (name == "stereo.mp3") testing::make_tone(path, 3.0, 1000, 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"});
    if (name == "stereo.flac") testing::make_tone(path, 3.0, 1000, 44100, 2, {"-c:a", "flac"});
    if (name == "stereo.ogg") testing::make_tone(path, 3.0, 1000, 44100, 2, {"-c:a", "libvorbis"});
    if (name == "stereo.opus") testing::make_tone(path, 3.0, 1000, 48000, 2, {"-c:a", "libopus"});
    if (name == "long.flac") testing::make_tone(path, 60.0, 440, 44100, 2, {"-c:a", "flac"});
    if (name == "clip.mp4") {
      testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                       "sine=frequency=1000:sample_rate=44100:duration=3", "-ac", "2", "-c:v", "mpeg4", "-c:a",
                       "aac", "-shortest", path.string()});
    }
    if (name == "silent-video.mp4") {
      testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mpeg4",
                       path.string()});
    }
    if (!std::filesystem::exists(path)) throw std::runtime_error("no fixture " + name);
    return path;
  }

  TempDir out_;
  std::atomic<bool> cancel_{false};
  static TempDir* dir_;
};
TempDir* Decoder::dir_ = nullptr;

// lavfi's sine has amplitude 1/8; made stereo, each channel carries it at -3 dB.
constexpr double kMonoTone = 0.125;
constexpr double kStereoTone = 0.125 * 0.70710678;

// The tone's amplitude in the middle second, against a frequency that is not there.
void expect_tone(const testing::Wav& wav, double frequency, double amplitude, const std::string& what) {
  ASSERT_GE(wav.samples.size(), 32000u) << what;
  const std::span<const float> middle(wav.samples.data() + wav.samples.size() / 2 - 8000, 16000);
  EXPECT_NEAR(test::goertzel_amplitude(middle, frequency, 16000), amplitude, 0.01) << what;
  EXPECT_LT(test::goertzel_amplitude(middle, frequency * 1.5, 16000), 0.01) << what;
}

// Linked, FFmpeg's libraries (and the sixty they bring) would load with every start of the client. First in
// the file, so that no other decode has loaded them when the whole binary runs.
TEST_F(Decoder, TheLibrariesLoadAtTheFirstDecode) {
  const auto loaded = [] {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("/libavformat.so") != std::string::npos && text.find("/libavcodec.so") != std::string::npos;
  };
  const auto input = fixture("mono16k.wav");  // made by the ffmpeg program, in a process of its own
  ASSERT_FALSE(loaded());
  ASSERT_TRUE(decode_to_wav(input, out_ / "first.wav", cancel_));
  EXPECT_TRUE(loaded());
}

TEST_F(Decoder, EveryFormatBecomes16kMonoWithItsLengthAndTone) {
  struct Case {
    const char* name;
    std::uint64_t expected_ms;
    std::uint64_t tolerance_ms;  // lossy codecs add padding of their own
    double tone;
  };
  const Case cases[] = {
      {"mono16k.wav", 2000, 0, kMonoTone},    {"stereo.mp3", 3000, 60, kStereoTone},
      {"stereo.flac", 3000, 0, kStereoTone},  {"stereo.ogg", 3000, 30, kStereoTone},
      {"stereo.opus", 3000, 30, kStereoTone}, {"clip.mp4", 3000, 60, kStereoTone},
  };
  for (const auto& c : cases) {
    const auto output = out_ / (std::string(c.name) + ".wav");
    const auto ms = decode_to_wav(fixture(c.name), output, cancel_);
    ASSERT_TRUE(ms.has_value()) << c.name << ": " << ms.error().display();
    EXPECT_NEAR(static_cast<double>(*ms), static_cast<double>(c.expected_ms), static_cast<double>(c.tolerance_ms))
        << c.name;
    const auto wav = testing::read_wav(output);
    EXPECT_EQ(wav.rate, 16000) << c.name;
    EXPECT_EQ(wav.channels, 1) << c.name;
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << c.name;
    EXPECT_EQ(wav.samples.size() * 1000 / 16000, *ms) << c.name;
    expect_tone(wav, 1000, c.tone, c.name);
    EXPECT_FALSE(std::filesystem::exists(partial_output_path(output))) << c.name;
  }
}

TEST_F(Decoder, SixteenKiloHertzMonoIsCopiedWithoutResampling) {
  const auto output = out_ / "copy.wav";
  const auto ms = decode_to_wav(fixture("mono16k.wav"), output, cancel_);
  ASSERT_TRUE(ms.has_value());
  const std::string in = testing::read_file(fixture("mono16k.wav"));
  const std::string out = testing::read_file(output);
  ASSERT_EQ(out.size(), 44 + 64000u);
  EXPECT_EQ(*ms, 2000u);
  // Every sample in its place; the float round trip (÷32768, ×32767) may take one step off.
  const std::size_t in_data = in.size() - 64000;
  for (std::size_t i = 0; i < 32000; ++i) {
    std::int16_t a = 0, b = 0;
    std::memcpy(&a, in.data() + in_data + 2 * i, 2);
    std::memcpy(&b, out.data() + 44 + 2 * i, 2);
    ASSERT_LE(std::abs(a - b), 1) << i;
  }
}

TEST_F(Decoder, StereoIsTheAverageOfItsChannels) {
  // Left a 500 Hz tone, right a 1500 Hz tone, each at amplitude 0.5: the mix holds both at 0.25.
  const auto source = out_ / "split.wav";
  testing::ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*500*t)|0.5*sin(2*PI*1500*t):s=44100:d=2",
                   "-c:a", "pcm_f32le", source.string()});
  const auto output = out_ / "split-mono.wav";
  const auto ms = decode_to_wav(source, output, cancel_);
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(*ms, 2000u);
  const auto wav = testing::read_wav(output);
  ASSERT_EQ(wav.samples.size(), 32000u);
  const std::span<const float> middle(wav.samples.data() + 8000, 16000);
  EXPECT_NEAR(test::goertzel_amplitude(middle, 500, 16000), 0.25, 0.01);
  EXPECT_NEAR(test::goertzel_amplitude(middle, 1500, 16000), 0.25, 0.01);
}

TEST_F(Decoder, FullScaleSamplesAndClamping) {
  // Float samples beyond full scale, exactly full scale and NaN, at 16 kHz (no resampling).
  const auto source = out_ / "edges.wav";
  const std::vector<float> in{1.0f, -1.0f, 2.5f, -3.0f, 0.99999f, std::nanf(""), 0.5f, -0.5f};
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(source.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  sf_write_float(f, in.data(), static_cast<sf_count_t>(in.size()));
  sf_close(f);
  const auto output = out_ / "edges-out.wav";
  ASSERT_TRUE(decode_to_wav(source, output, cancel_).has_value());
  const std::string bytes = testing::read_file(output);
  ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
  std::vector<std::int16_t> pcm(in.size());
  std::memcpy(pcm.data(), bytes.data() + 44, 2 * in.size());
  EXPECT_EQ(pcm, (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 32766, 0, 16383, -16383}));
}

TEST_F(Decoder, ProgressRisesAndEndsAtOne) {
  std::vector<float> progress;
  const auto ms = decode_to_wav(fixture("long.flac"), out_ / "long.wav", cancel_,
                                [&](float v) { progress.push_back(v); });
  ASSERT_TRUE(ms.has_value());
  EXPECT_EQ(*ms, 60000u);
  ASSERT_GT(progress.size(), 10u);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_GT(progress[progress.size() - 2], 0.95f);
}

TEST_F(Decoder, CancelLeavesNoPartFileAndKeepsAnEarlierOutput) {
  const auto output = out_ / "audio.wav";
  testing::write_file(output, "earlier");
  int reports = 0;
  const auto result = decode_to_wav(fixture("long.flac"), output, cancel_, [&](float) {
    if (++reports == 20) cancel_ = true;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "已取消");
  EXPECT_EQ(reports, 20);
  EXPECT_FALSE(std::filesystem::exists(out_ / "audio.wav.part"));
  EXPECT_EQ(testing::read_file(output), "earlier");

  // From another thread, in the middle of the run.
  cancel_ = false;
  std::atomic<bool> started{false};
  expected<std::uint64_t, MediaError> threaded = 0;
  std::thread job([&] {
    threaded = decode_to_wav(fixture("long.flac"), output, cancel_, [&](float) { started = true; });
  });
  while (!started) std::this_thread::yield();
  cancel_ = true;
  job.join();
  ASSERT_FALSE(threaded.has_value());
  EXPECT_EQ(threaded.error().kind, MediaErrorKind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(out_ / "audio.wav.part"));
  EXPECT_EQ(testing::read_file(output), "earlier");
}

// The client's end stops a decode under way as it stops the ffmpeg jobs; in a child process of its own, as
// the stop cannot be taken back.
TEST_F(Decoder, StoppingTheMediaJobsEndsADecodeUnderWay) {
  const auto output = out_ / "audio.wav";
  const auto input = fixture("long.flac");
  const auto body = [&] {
    std::atomic<bool> started{false};
    expected<std::uint64_t, MediaError> result = 0;
    std::thread job([&] { result = decode_to_wav(input, output, cancel_, [&](float) { started = true; }); });
    while (!started) std::this_thread::yield();
    stop_ffmpeg_jobs();
    job.join();
    const bool cancelled = !result && result.error().kind == MediaErrorKind::Cancelled;
    const bool clean = !std::filesystem::exists(out_ / "audio.wav.part") && !std::filesystem::exists(output);
    std::_Exit(cancelled && clean && !cancel_.load() ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Decoder, DamagedPacketsAreSkipped) {
  // Garbage written over a stretch in the middle of the MP3: the rest still decodes.
  std::string bytes = testing::read_file(fixture("stereo.mp3"));
  for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3000; ++i) bytes[i] = static_cast<char>((i * 7919) & 0xFF);
  const auto damaged = out_ / "damaged.mp3";
  testing::write_file(damaged, bytes);
  const auto ms = decode_to_wav(damaged, out_ / "damaged.wav", cancel_);
  ASSERT_TRUE(ms.has_value()) << ms.error().display();
  EXPECT_GT(*ms, 2000u);
  EXPECT_LE(*ms, 3100u);

  // A file cut short decodes up to where it ends.
  for (const char* name : {"stereo.mp3", "stereo.flac"}) {
    const std::string whole = testing::read_file(fixture(name));
    const auto cut = out_ / (std::string("cut-") + name);
    testing::write_file(cut, whole.substr(0, whole.size() / 2));
    const auto half = decode_to_wav(cut, out_ / "cut.wav", cancel_);
    ASSERT_TRUE(half.has_value()) << name << ": " << half.error().display();
    // Headers and padding sit at the front, so half the bytes hold somewhat less than half the audio.
    EXPECT_GT(*half, 750u) << name;
    EXPECT_LT(*half, 2000u) << name;
  }
}

TEST_F(Decoder, Failures) {
  testing::write_file(out_ / "notes.txt", "these are meeting notes, not audio\n");
  testing::write_file(out_ / "zeros.mp3", std::string(100000, '\0'));
  testing::write_file(out_ / "empty.wav", "");
  struct Case {
    std::filesystem::path input;
    MediaErrorKind kind;
    std::string message_prefix;
  };
  const Case cases[] = {
      {out_ / "missing.mp3", MediaErrorKind::Io, "文件读写失败:No such file or directory"},
      {out_ / "notes.txt", MediaErrorKind::Decode, "无法解码音频:"},
      {out_ / "zeros.mp3", MediaErrorKind::Decode, "无法解码音频:"},
      {out_ / "empty.wav", MediaErrorKind::Decode, "无法解码音频:无法识别的格式:"},
      {fixture("silent-video.mp4"), MediaErrorKind::Decode, "无法解码音频:文件里没有可解码的音轨"},
  };
  for (const auto& c : cases) {
    const auto output = out_ / "out.wav";
    const auto result = decode_to_wav(c.input, output, cancel_);
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().kind, c.kind) << c.input << ": " << result.error().display();
    EXPECT_TRUE(result.error().display().starts_with(c.message_prefix)) << result.error().display();
    EXPECT_FALSE(std::filesystem::exists(output)) << c.input;
    EXPECT_FALSE(std::filesystem::exists(out_ / "out.wav.part")) << c.input;
  }
  // A folder that cannot take the part file.
  const auto no_folder = decode_to_wav(fixture("stereo.flac"), out_ / "no" / "such" / "audio.wav", cancel_);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, MediaErrorKind::Io);
}

TEST_F(Decoder, AFileNameIsNeverAnAddressAndAPlaylistOpensNothing) {
  // A name that libavformat would read as a protocol is only a file here.
  const auto odd = out_ / "concat:x.flac";
  std::filesystem::copy_file(fixture("stereo.flac"), odd);
  EXPECT_TRUE(decode_to_wav(odd, out_ / "odd.wav", cancel_).has_value());
  // A playlist naming a real audio file: decoding it must not open that file.
  const auto playlist = out_ / "list.m3u8";
  testing::write_file(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + fixture("stereo.mp3").string() +
                                    "\n#EXT-X-ENDLIST\n");
  const auto result = decode_to_wav(playlist, out_ / "list.wav", cancel_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, MediaErrorKind::Decode) << result.error().display();
  EXPECT_FALSE(std::filesystem::exists(out_ / "list.wav"));
}

TEST(DecoderPaths, PartFileName) {
  EXPECT_EQ(partial_output_path("/r/audio.wav"), std::filesystem::path("/r/audio.wav.part"));
  EXPECT_EQ(partial_output_path("/r/audio"), std::filesystem::path("/r/audio.wav.part"));
  EXPECT_EQ(partial_output_path("/r/a.b.mp3"), std::filesystem::path("/r/a.b.wav.part"));
}

}  // namespace
}  // namespace mavren::media
