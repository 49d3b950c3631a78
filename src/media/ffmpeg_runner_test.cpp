/*
 * Scripted shell programs stand in for ffmpeg where exact output, an exit code or a hang matters,
 * and the real program converts generated tones where the result itself is measured. The line
 * parsers are tried directly first, then the run loop with its progress, errors and cancel, then
 * the conversions, which probe the input's duration, run ffmpeg and check what was written. Each
 * test has its own temporary folder and cancel flag. Tests that kill a child also check that it
 * was reaped, and a job on a second thread is joined before its result is read.
 */
#include "media/ffmpeg_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "media/media_testing.h"
#include "tests/support/goertzel.h"
#include "tests/support/small_file_system.h"

namespace mavren::media {
namespace {

using testing::TempDir;
using testing::write_script;

// The order counts as well as the content: the scripts below tell a conversion from a probe by
// finding "-progress" as the seventh argument.
TEST(FfmpegRunner, BaseArguments) {
  EXPECT_EQ(ffmpeg_base_args(), (std::vector<std::string>{"-y", "-nostdin", "-hide_banner", "-loglevel", "error",
                                                          "-nostats", "-progress", "pipe:1"}));
}

// The value is in microseconds and is cut down to whole milliseconds, so 4500999 gives 4500.
// Blanks and one plus sign around the number are accepted, but the key must start the line. A
// number too large for 64 bits gives none instead of a clamped value, and so does the similar key
// "out_time_ms".
TEST(FfmpegRunner, OutTimeLines) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"out_time_us=1500000", 1500},     {"out_time_us= +4500999 ", 4500}, {"out_time_us=0", 0},
      {"out_time_us=N/A", std::nullopt}, {"out_time_us=-5", std::nullopt}, {" out_time_us=100", std::nullopt},
      {"out_time_us=", std::nullopt},    {"out_time_us=+", std::nullopt},  {"out_time_us=1x", std::nullopt},
      {"out_time_ms=1500000", std::nullopt}, {"out_time_us=99999999999999999999", std::nullopt},
  };
  for (const auto& [line, ms] : cases) EXPECT_EQ(parse_out_time_us(line), ms) << line;
}

// Hours, minutes and seconds are summed in milliseconds: 01:02:03.50 is 3600000 + 120000 + 3500 =
// 3723500. Anything below a millisecond is dropped, and a fourth field, as in 00:00:01:99, is
// ignored. The first "Duration:" line decides, so a good line after an unreadable one does not
// help. Unlike the progress value, an hour count that overflows ends at the largest 64-bit number.
TEST(FfmpegRunner, DurationLines) {
  const std::string no_duration = "ffmpeg 执行失败:无法读取媒体时长(文件可能不是有效的音视频)";
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"Input #0, wav\n    Duration: 01:02:03.50, start: 0.000000, bitrate: 256 kb/s\n", 3723500},
      {"  Duration: 00:00:03.00\r\n", 3000},
      {"  Duration: +00:+01:00.0009, x\n", 60000},
      {"  Duration: 00:00:00.0001\n", 0},
      {"  Duration: 00:00:01:99, x\n", 1000},
      {"  Duration: N/A, bitrate: N/A\n  Duration: 00:00:01.00\n", std::nullopt},
      {"  Duration: 00:01, x\n", std::nullopt},
      {"  Duration: aa:00:01.00\n", std::nullopt},
      {"  Duration: 00:00:x\n  Duration: 00:00:01.00\n", std::nullopt},
      {"no such line\n", std::nullopt},
      {"", std::nullopt},
      {"x Duration: 00:00:01.00\n", std::nullopt},
      {"  Duration: 99999999999999:00:00.00\n", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [text, ms] : cases) {
    const auto parsed = parse_duration(text);
    // A case without a number expects a failure, and every such failure must show the same text
    // whatever was wrong with the line.
    if (ms) {
      EXPECT_EQ(parsed, *ms) << text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << text;
      EXPECT_EQ(parsed.error().display(), no_duration) << text;
    }
  }
}

// Collects the reported ratios in order. No lock is needed, because the callback runs on the
// thread that called the job.
struct Recorder {
  std::vector<float> values;
  std::function<void(float)> callback() {
    // The lambda holds a pointer to this Recorder, so the object must stay where it is until the
    // run has returned.
    return [this](float v) { values.push_back(v); };
  }
};

TEST(FfmpegRunner, ProgressFromOutTimeAndAFinalOne) {
  TempDir dir;
  // Of these seven lines only 1500000 and 4500000 count. The second ends in a carriage return,
  // which must be trimmed, and the last line has no newline, so the reader also has to cope with
  // an unfinished line at the end.
  const auto script = write_script(dir / "ffmpeg",
                                   "echo frame=1\necho out_time_us=1500000\necho out_time_us=N/A\n"
                                   "echo out_time_us=-5\necho ' out_time_us=100'\nprintf 'out_time_us=4500000\\r\\n'\n"
                                   "printf 'progress=end'\n");
  std::atomic<bool> cancel{false};
  struct Case {
    std::optional<std::uint64_t> duration;
    std::vector<float> expected;
  };
  // With 3000 ms the two times give 1500 / 3000 = 0.5 and 4500 / 3000 = 1.5, held at 1; the third
  // value is the extra 1.0 for success. These ratios are exact as floats, so they can be compared
  // with ==.
  const Case cases[] = {
      {3000, {0.5f, 1.0f, 1.0f}},
      {0, {1.0f, 1.0f, 1.0f}},  // a zero duration counts as 1 ms
      {std::nullopt, {1.0f}},   // unknown: only the final report
  };
  for (const auto& c : cases) {
    Recorder progress;
    ASSERT_TRUE(run_ffmpeg_with_progress(script, {}, c.duration, {cancel, progress.callback()}).has_value());
    EXPECT_EQ(progress.values, c.expected);
  }
  // Without a callback nothing is reported and the run still succeeds.
  EXPECT_TRUE(run_ffmpeg_with_progress(script, {}, 3000, {cancel, {}}).has_value());
}

TEST(FfmpegRunner, FailuresCarryTheLastFourErrorLines) {
  TempDir dir;
  std::atomic<bool> cancel{false};
  struct Case {
    std::string body;
    std::string message;
  };
  // Six lines keep the last four, with the carriage return after l3 removed. An unfinished last
  // line such as "mid" counts as a line, and an empty standard error leaves only the prefix. The
  // byte \377 is not valid UTF-8 and becomes the replacement character EF BF BD. The last script
  // dies by a signal instead of exiting, which is a failure too.
  const Case cases[] = {
      {"printf 'l1\\nl2\\nl3\\r\\nl4\\nl5\\nl6\\n' >&2\nexit 1\n", "ffmpeg 执行失败:l3 | l4 | l5 | l6"},
      {"printf 'only\\nmid' >&2\nexit 2\n", "ffmpeg 执行失败:only | mid"},
      {"exit 1\n", "ffmpeg 执行失败:"},
      {"echo 'bad \377 byte' >&2\nexit 1\n", "ffmpeg 执行失败:bad \xEF\xBF\xBD byte"},
      {"echo killed >&2\nkill -9 $$\n", "ffmpeg 执行失败:killed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto script = write_script(dir / ("f" + std::to_string(n++)), c.body);
    Recorder progress;
    const auto result = run_ffmpeg_with_progress(script, {}, 1000, {cancel, progress.callback()});
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().display(), c.message);
    EXPECT_EQ(media_error_to_command_error(result.error()).code, "media.run");
    // The closing 1.0 belongs to success alone, so a failed run that printed no time reports
    // nothing.
    EXPECT_TRUE(progress.values.empty());
  }
  // Here no child ever starts, so the text comes from the system and not from a standard error.
  const auto missing = run_ffmpeg_with_progress(dir / "none", {}, 1000, {cancel, {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "ffmpeg 执行失败:No such file or directory");
}

// A child that fills a pipe nobody empties stops in its write and never exits. Both streams
// therefore have to be drained while it runs; reading one to its end before the other would hang
// here.
TEST(FfmpegRunner, LongOutputOnBothPipesNeverBlocksTheChild) {
  TempDir dir;
  // Far more than a pipe holds, on both streams, before the end.
  const auto script = write_script(dir / "ffmpeg",
                                   "i=0\nwhile [ $i -lt 20000 ]; do\n"
                                   "  echo \"out_time_us=${i}000\"\n  echo \"error line $i with some padding text\" >&2\n"
                                   "  i=$((i+1))\ndone\nexit 1\n");
  std::atomic<bool> cancel{false};
  Recorder progress;
  const auto result = run_ffmpeg_with_progress(script, {}, 20000, {cancel, progress.callback()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "ffmpeg 执行失败:error line 19996 with some padding text | error line 19997 with some padding text | "
            "error line 19998 with some padding text | error line 19999 with some padding text");
  // Every time line leads to its own report, even when thousands arrive between two polls: i runs
  // from 0 to 19999, each i being i ms of 20000. The exit code is 1, so no final 1.0 is added.
  ASSERT_EQ(progress.values.size(), 20000u);
  EXPECT_TRUE(std::is_sorted(progress.values.begin(), progress.values.end()));
  EXPECT_FLOAT_EQ(progress.values.back(), 19999.0f / 20000.0f);
}

TEST(FfmpegRunner, CancelKillsTheChildAndEverythingItStarted) {
  TempDir dir;
  const auto pid_file = dir / "pids";
  // The script starts a sleep of its own and writes both process ids before it waits. Once the
  // file can be read, child and grandchild both exist and the cancel has something to kill.
  const auto script = write_script(dir / "ffmpeg", "sleep 60 &\necho \"$$ $!\" > '" + pid_file.string() +
                                                       "'\necho out_time_us=1000000\nwait\n");
  std::atomic<bool> cancel{false};
  Recorder progress;
  expected<void, MediaError> result;
  std::thread job([&] { result = run_ffmpeg_with_progress(script, {}, 10000, {cancel, progress.callback()}); });
  const std::string pids = testing::wait_for_file(pid_file);
  cancel = true;
  // The job thread writes `result`, so it may be read only after this join.
  job.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "已取消");
  const pid_t child = std::stoi(pids);
  const pid_t grandchild = std::stoi(pids.substr(pids.find(' ') + 1));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that was
  // not yet reaped would still be found, so this checks the reaping as well as the kill.
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_TRUE(testing::own_children().empty());
  // The grandchild is not a child of the test, which therefore cannot wait for it. Another process
  // reaps it, perhaps a little later, so the check is repeated for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !testing::process_gone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing::process_gone(grandchild));

  // A cancel set before the start still starts the child, then stops it at the first look.
  std::filesystem::remove(pid_file);
  Recorder none;
  // `cancel` is still true from the first half, so this run meets a set flag from its first pass.
  const auto early = run_ffmpeg_with_progress(script, {}, 10000, {cancel, none.callback()});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, MediaErrorKind::Cancelled);
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(testing::own_children().empty());
}

// The callback runs inside the run loop, so its exception leaves through the run itself. The child
// must be killed and reaped on that way out too, or the call would last as long as the sleep of 60
// s.
TEST(FfmpegRunner, AThrowingCallbackDoesNotWaitForTheChild) {
  TempDir dir;
  const auto script = write_script(dir / "ffmpeg", "echo out_time_us=1000000\nexec sleep 60\n");
  std::atomic<bool> cancel{false};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_ffmpeg_with_progress(script, {}, 10000, {cancel, [](float) { throw std::runtime_error("x"); }}),
               std::runtime_error);
  // The bound lies far above a normal kill, to allow for a slow machine, and far below the 60 s
  // the child would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(testing::own_children().empty());
}

TEST(FfmpegRunner, JobsHandFfmpegAbsolutePathsInTheirArgumentOrder) {
  TempDir dir;
  const auto log = dir / "args";
  // A conversion (it has "-progress") writes its output, the last argument: audio of the kind asked for.
  const auto mp3 = testing::make_tone(dir / "tone.mp3", 0.2, 440, 16000, 1, {"-c:a", "libmp3lame"});
  const auto wav = testing::make_tone(dir / "tone.wav", 0.2, 440, 16000, 1, {"-c:a", "pcm_s16le"});
  // Logs one argument per line and "--" after each run, then prints a duration of 2 s. A probe has
  // only four arguments, so its seventh is empty and the script stops there; a conversion goes on
  // to copy a ready tone of the matching codec to its last argument.
  const auto script = write_script(
      dir / "ffmpeg", "for a in \"$@\"; do echo \"$a\" >> '" + log.string() + "'; last=\"$a\"; done\necho -- >> '" +
                          log.string() + "'\necho '  Duration: 00:00:02.00, start' >&2\n"
                          "[ \"$7\" = -progress ] || exit 0\n"
                          "case \" $* \" in *\" libmp3lame \"*) cp '" + mp3.string() + "' \"$last\";; *) cp '" +
                          wav.string() + "' \"$last\";; esac\n");
  const FfmpegInfo info{script, FfmpegSource::system, "x"};
  std::atomic<bool> cancel{false};
  // Names the page could send that ffmpeg would otherwise read as an option or a protocol, relative to a
  // working folder of the test's own.
  const std::filesystem::path input = "-i";
  const std::filesystem::path output = "concat:a.wav|b.wav";
  const auto previous = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is changed for this one call and put
  // back before the first ASSERT, which could leave the test early.
  std::filesystem::current_path(dir.path());
  // Asked back from the system instead of taken from `dir`, since relative paths are completed
  // with this spelling, which can differ when the temporary folder is reached through a symbolic
  // link.
  const auto cwd = std::filesystem::current_path();
  const auto converted = compress_to_mp3(info, input, output, {cancel, {}});
  std::filesystem::current_path(previous);
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  const std::string out_wav = (dir / "out.wav").string();
  ASSERT_TRUE(extract_wav(info, "/abs/in.mp4", out_wav, {cancel, {}}).has_value());
  const std::string in = (cwd / "-i").string();
  const std::string out = (cwd / "concat:a.wav|b.wav").string();
  // Four runs are expected: a probe and then a conversion for each of the two jobs. The relative
  // names must appear with the working folder in front, while paths that were already absolute
  // stay as they are.
  EXPECT_EQ(testing::read_file(log),
            "-hide_banner\n-nostdin\n-i\n" + in + "\n--\n"
            "-y\n-nostdin\n-hide_banner\n-loglevel\nerror\n-nostats\n-progress\npipe:1\n-i\n" + in +
            "\n-vn\n-ac\n1\n-ar\n16000\n-c:a\nlibmp3lame\n-b:a\n32k\n-f\nmp3\n" + out + "\n--\n"
            "-hide_banner\n-nostdin\n-i\n/abs/in.mp4\n--\n"
            "-y\n-nostdin\n-hide_banner\n-loglevel\nerror\n-nostats\n-progress\npipe:1\n-i\n/abs/in.mp4\n"
            "-vn\n-map\n0:a:0\n-ac\n1\n-ar\n16000\n-c:a\npcm_s16le\n" + out_wav + "\n--\n");
  // Comes after the log comparison because this probe adds its own arguments to the log.
  EXPECT_EQ(probe_duration(info, "/abs/in.mp4"), 2000u);
}

TEST(FfmpegRunner, AHungDurationProbeIsBounded) {
  TempDir dir;
  // With exec the sleep takes over the script's process, so the child that printed the duration is
  // the same one that hangs and must be killed.
  const auto script = write_script(dir / "ffmpeg", "echo '  Duration: 00:00:04.00, x' >&2\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  // What it printed before it hung still counts.
  EXPECT_EQ(probe_duration({script, FfmpegSource::system, "x"}, "/in.wav", std::chrono::milliseconds(800)), 4000u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(testing::own_children().empty());
}

// An ffmpeg that answers "-version" and then hangs on anything else: each run adds its pid to `pids`.
std::filesystem::path hanging_ffmpeg(const TempDir& dir) {
  // Runs append to this file, so its first line is the process id of the first run and its length
  // shows how many there were.
  const auto pids = dir / "pids";
  return write_script(dir / "ffmpeg", "if [ \"$1\" = -version ]; then echo 'ffmpeg version 9.9'; exit 0; fi\n"
                                      "echo $$ >> '" + pids.string() + "'\nsleep 600\n");
}

// Both jobs probe the input before they convert, so the first process id to appear belongs to the
// probe, and the cancel arrives while the job is still waiting for a duration.
TEST(FfmpegRunner, ACancelReachesAHungDurationProbe) {
  using Job = expected<void, MediaError> (*)(const FfmpegInfo&, const std::filesystem::path&,
                                             const std::filesystem::path&, const JobControl&);
  const std::pair<const char*, Job> jobs[] = {{"compress", &compress_to_mp3}, {"extract", &extract_wav}};
  for (const auto& [name, job] : jobs) {
    TempDir dir;
    const FfmpegInfo info{hanging_ffmpeg(dir), FfmpegSource::settings, "9.9"};
    std::atomic<bool> cancel{false};
    expected<void, MediaError> result;
    const auto started = std::chrono::steady_clock::now();
    // `job = job` gives the lambda its own copy of the function pointer; the other names are
    // captured by reference and stay alive until the join below.
    std::thread run([&, job = job] { result = job(info, "/in.wav", dir / "out", {cancel, {}}); });
    const pid_t probe = std::stoi(testing::wait_for_file(dir / "pids"));
    cancel = true;
    run.join();
    // The probe alone would otherwise run out its 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << name;
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind, MediaErrorKind::Cancelled) << name;
    EXPECT_TRUE(testing::process_gone(probe)) << name;
    EXPECT_TRUE(testing::own_children().empty()) << name;
  }
}

// The client's end stops every job at once and starts no ffmpeg afterwards. Run in a child process, since
// the stop cannot be taken back.
TEST(FfmpegRunnerDeathTest, StoppingTheJobsEndsARunningConversionAndStartsNoMore) {
  TempDir dir;
  const FfmpegInfo info{hanging_ffmpeg(dir), FfmpegSource::settings, "9.9"};
  // Results are gathered as bools and not as EXPECTs, because a failed check in the child process
  // would not reach the parent. Only the exit code carries the answer back.
  const auto body = [&] {
    // This flag stays false, so a Cancelled result can only come from the stop.
    std::atomic<bool> never{false};
    expected<void, MediaError> result;
    std::thread run([&] { result = compress_to_mp3(info, "/in.wav", dir / "out.mp3", {never, {}}); });
    const pid_t probe = std::stoi(testing::wait_for_file(dir / "pids"));
    stop_ffmpeg_jobs();
    run.join();
    const bool cancelled = !result && result.error().kind == MediaErrorKind::Cancelled;
    for (int i = 0; i < 200 && !testing::process_gone(probe); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto later = probe_duration(info, "/in.wav");
    const bool refused = !later && later.error().kind == MediaErrorKind::Cancelled;
    // One run leaves its process id and a newline, so for 12345 the file holds 6 bytes. Anything
    // longer means that the conversion or the later probe started the program again.
    const bool one_run = testing::read_file(dir / "pids").size() == std::to_string(probe).size() + 1;
    // Ends the child process without running destructors or exit handlers; code 0 stands for all
    // four conditions together.
    std::_Exit(cancelled && testing::process_gone(probe) && refused && one_run ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// ---- the real ffmpeg program ----

const FfmpegInfo kRealFfmpeg{"/usr/bin/ffmpeg", FfmpegSource::system, "system"};

TEST(FfmpegRunnerReal, CompressExtractAndProbe) {
  TempDir dir;
  const auto source = testing::make_tone(dir / "tone.wav", 3.0, 440, 44100, 2);
  EXPECT_EQ(probe_duration(kRealFfmpeg, source), 3000u);
  std::atomic<bool> cancel{false};

  Recorder compress_progress;
  const auto mp3 = dir / "upload.mp3";
  ASSERT_TRUE(compress_to_mp3(kRealFfmpeg, source, mp3, {cancel, compress_progress.callback()}).has_value());
  ASSERT_FALSE(compress_progress.values.empty());
  EXPECT_EQ(compress_progress.values.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(compress_progress.values.begin(), compress_progress.values.end()));
  const auto mp3_ms = probe_duration(kRealFfmpeg, mp3);
  ASSERT_TRUE(mp3_ms.has_value());
  // An MP3 is made of whole frames, 576 samples or 36 ms each at 16 kHz, and the encoder adds some
  // padding, so the length is only close to 3000 ms.
  EXPECT_NEAR(static_cast<double>(*mp3_ms), 3000.0, 150.0);
  // 32 kbit/s for 3 s: about 12 kB.
  EXPECT_LT(std::filesystem::file_size(mp3), 20000u);

  // A video with a sound track: only the audio comes out, as 16 kHz mono 16-bit.
  const auto video = dir / "clip.mp4";
  testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                   "sine=frequency=1000:sample_rate=48000:duration=3", "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac",
                   "-shortest", video.string()});
  const auto wav = dir / "audio.wav";
  testing::write_file(wav, "an older file that -y replaces");
  ASSERT_TRUE(extract_wav(kRealFfmpeg, video, wav, {cancel, {}}).has_value());
  const auto decoded = testing::read_wav(wav);
  EXPECT_EQ(decoded.rate, 16000);
  EXPECT_EQ(decoded.channels, 1);
  EXPECT_EQ(decoded.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // 3 s at 16000 samples per second is 48000; the margin of 800 samples is 50 ms for the AAC
  // track's edges.
  EXPECT_NEAR(static_cast<double>(decoded.samples.size()), 48000.0, 800.0);
  // One second of sound from 0.5 s on, clear of the start and end. Over 16000 samples both 1000 Hz
  // and 440 Hz complete whole cycles, so neither leaks into the other's measurement.
  const std::span<const float> middle(decoded.samples.data() + 8000, 16000);
  // The expected amplitude is about 0.0884: ffmpeg's sine source has a peak of 1/8, and going from
  // mono to stereo and back to mono leaves 0.7071 of it.
  EXPECT_NEAR(test::goertzel_amplitude(middle, 1000, 16000), 0.125 * 0.70710678, 0.01);
  // The earlier tone was 440 Hz, so its absence shows that the sound really comes from the clip.
  EXPECT_LT(test::goertzel_amplitude(middle, 440, 16000), 0.01);
}

TEST(FfmpegRunnerReal, NotMediaFailsWithFfmpegsOwnWords) {
  TempDir dir;
  const auto junk = dir / "notes.mp3";
  testing::write_file(junk, std::string(4096, 'x'));
  const auto probed = probe_duration(kRealFfmpeg, junk);
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error().display(), "ffmpeg 执行失败:无法读取媒体时长(文件可能不是有效的音视频)");
  std::atomic<bool> cancel{false};
  // A failed probe does not end the job: the conversion still runs without a known duration. That
  // is why the error names the input in ffmpeg's words and is not the fixed duration text.
  const auto result = extract_wav(kRealFfmpeg, junk, dir / "out.wav", {cancel, {}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, MediaErrorKind::Run);
  EXPECT_GT(result.error().detail.size(), 0u);
  EXPECT_NE(result.error().detail.find(junk.string()), std::string::npos) << result.error().detail;
}

// The disk fills while ffmpeg writes: with an MP3 it still ends with 0 and says so only on its standard
// error, with a WAV it ends with 1. Either job fails with ffmpeg's own reason.
TEST(FfmpegRunnerReal, AnOutputCutShortByAFullDiskFailsWithFfmpegsReason) {
  TempDir dir;
  const auto source = testing::make_tone(dir / "mic.wav", 20.5, 440, 16000, 1, {"-c:a", "pcm_s16le"});
  const auto disk = dir / "disk";
  test::SmallFileSystem small(disk, "48k");  // a third of the MP3 (82 kB), a tenth of the WAV
  // Where the small file system cannot be set up, the test is skipped with the reason given.
  if (small.skip) GTEST_SKIP() << *small.skip;
  std::atomic<bool> cancel{false};
  for (const bool mp3 : {true, false}) {
    const auto output = disk / (mp3 ? "upload.mp3" : "audio.wav");
    Recorder progress;
    const auto result = mp3 ? compress_to_mp3(kRealFfmpeg, source, output, {cancel, progress.callback()})
                            : extract_wav(kRealFfmpeg, source, output, {cancel, progress.callback()});
    ASSERT_FALSE(result.has_value()) << output;
    EXPECT_EQ(result.error().kind, MediaErrorKind::Run) << output;
    EXPECT_NE(result.error().detail.find(output.string() + ": No space left on device"), std::string::npos)
        << result.error().detail;
    // Frees the disk so that the second job also starts with an empty one.
    std::filesystem::remove(output);
  }
}

// An output that ends early although ffmpeg said nothing: the first part of a whole file, whose header still
// claims the whole length (as a file cut short by a full disk has it).
TEST(FfmpegRunnerReal, AnOutputShorterThanItsSourceFails) {
  TempDir dir;
  const auto source = testing::make_tone(dir / "mic.wav", 10.0, 440, 16000, 1, {"-c:a", "pcm_s16le"});
  std::atomic<bool> cancel{false};
  const auto whole_mp3 = dir / "whole.mp3";
  ASSERT_TRUE(compress_to_mp3(kRealFfmpeg, source, whole_mp3, {cancel, {}}).has_value());
  // Dividing by 1000 compares whole seconds, which leaves room for the encoder's padding.
  EXPECT_EQ(probe_duration(kRealFfmpeg, whole_mp3).value() / 1000, 10u);
  // Cuts whole.mp3 or the source WAV after `bytes` into the output, the last argument.
  const auto stand_in = [&](std::size_t bytes) {
    return FfmpegInfo{write_script(dir / ("ffmpeg-" + std::to_string(bytes)),
                                   "for a in \"$@\"; do last=\"$a\"; done\n"
                                   "[ \"$7\" = -progress ] || exec /usr/bin/ffmpeg \"$@\"\n"
                                   "case \" $* \" in *\" libmp3lame \"*) from='" + whole_mp3.string() + "';; *) from='" +
                                   source.string() + "';; esac\n"
                                   "head -c " + std::to_string(bytes) + " \"$from\" > \"$last\"\n"),
                      FfmpegSource::system, "x"};
  };
  struct Case {
    bool mp3;
    std::size_t bytes;
    std::string written;  // the seconds the error names
  };
  // The WAV holds 16000 × 2 = 32000 bytes per second, so 97000 bytes less a short header come to
  // just over 3 s, shown as "3.0". At 32 kbit/s, 20000 bytes of MP3 are about 5 s; the exact
  // figure is left open by the empty text.
  const Case cases[] = {{true, 20000, ""}, {false, 32000 * 3 + 1000, "3.0"}};
  for (const auto& c : cases) {
    const auto output = dir / (c.mp3 ? "upload.mp3" : "audio.wav");
    const auto ffmpeg = stand_in(c.bytes);
    const auto result = c.mp3 ? compress_to_mp3(ffmpeg, source, output, {cancel, {}})
                              : extract_wav(ffmpeg, source, output, {cancel, {}});
    ASSERT_FALSE(result.has_value()) << output;
    EXPECT_TRUE(result.error().display().starts_with("ffmpeg 执行失败:输出文件不完整:" + c.written))
        << result.error().display();
    EXPECT_TRUE(result.error().display().ends_with(",源文件 10.0 秒")) << result.error().display();
  }
  // The whole of it passes.
  const auto whole = stand_in(1u << 30);
  EXPECT_TRUE(compress_to_mp3(whole, source, dir / "upload.mp3", {cancel, {}}).has_value());
  EXPECT_TRUE(extract_wav(whole, source, dir / "audio.wav", {cancel, {}}).has_value());
}

TEST(FfmpegRunnerReal, CancelInTheMiddleLeavesNoProcess) {
  TempDir dir;
  // Ten minutes of sound give the conversion enough work to be still running when its first
  // progress report arrives.
  const auto source = dir / "long.wav";
  testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=600", "-ac", "1",
                   source.string()});
  std::atomic<bool> cancel{false};
  int reports = 0;
  const auto started = std::chrono::steady_clock::now();
  // The callback runs on the thread that made the call, so the plain counter needs no protection
  // and the flag can be set from here without a second thread. A ratio below 1 shows that the
  // conversion was unfinished.
  const auto result = compress_to_mp3(kRealFfmpeg, source, dir / "upload.mp3", {cancel, [&](float ratio) {
                                                                                   ++reports;
                                                                                   EXPECT_LT(ratio, 1.0f);
                                                                                   cancel = true;
                                                                                 }});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, MediaErrorKind::Cancelled);
  // At least one report and not exactly one, because the test does not fix how many more may
  // follow once the flag is set.
  EXPECT_GE(reports, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(testing::own_children().empty());
}

}  // namespace
}  // namespace mavren::media
