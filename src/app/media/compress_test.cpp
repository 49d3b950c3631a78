// Compression to "upload.mp3" and upload preparation with the real ffmpeg program, real WAV files and a real
// store: what the row and the folder look like afterwards, reuse, failed runs, racing conversions, limits.
#include "app/media/compress.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/frame/command.h"
#include "app/media/media_fixture.h"
#include "media/ffmpeg_runner.h"
#include "media/media_testing.h"
#include "tests/support/small_file_system.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using media::testing::read_file;

class CompressTest : public testing::MediaFixture {
 protected:
  testing::ScopedPath path_{path_with_ffmpeg()};

  // The duration of an audio file as ffmpeg reads it, in ms.
  static std::uint64_t duration_of(const fs::path& file) {
    return media::probe_duration({"/usr/bin/ffmpeg", media::FfmpegSource::system, "x"}, file).value();
  }

  json::Value error(const std::string& code, const std::string& message) {
    return json::write(CommandError::make(code, message));
  }

  std::vector<std::string> updated() {
    std::vector<std::string> ids;
    for (const auto& payload : events("recordings://updated")) ids.push_back(payload.get<std::string>());
    return ids;
  }
};

TEST_F(CompressTest, AFinishedRecordingEndsAsUploadMp3AndOnlyItsMixedWavIsDeleted) {
  struct Case {
    std::vector<std::string> tracks;
    std::vector<std::string> kept;  // files left in the folder besides upload.mp3
  };
  const std::vector<Case> cases = {{{"mic"}, {}}, {{"mic", "system"}, {"mic.wav", "system.wav"}}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "rec" + std::to_string(i);
    const auto before = add_ready(id, cases[i].tracks);
    run_compress_job(app_, id);
    const auto after = row(id);
    const fs::path mp3 = recordings() / id / "upload.mp3";
    EXPECT_EQ(after.mixed_path, mp3.string()) << id;
    EXPECT_EQ(after.size_bytes, fs::file_size(mp3)) << id;
    EXPECT_NEAR(static_cast<double>(duration_of(mp3)), 1000.0, 100.0) << id;
    EXPECT_EQ(after.tracks, before.tracks) << id;  // the track rows still name their files
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(recordings() / id)) {
      if (entry.path().filename() != "upload.mp3") left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, cases[i].kept) << id;
    // Once compressed, a later job leaves it alone.
    EXPECT_EQ(compress_recording(app_, *store_, id).value(), false);
  }
  EXPECT_EQ(updated(), (std::vector<std::string>{"rec0", "rec1"}));
}

TEST_F(CompressTest, TheMixedFileIsDeletedOnlyWhenItIsAWavInsideTheFolder) {
  struct Case {
    std::string id;
    fs::path mixed;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"capital", recordings() / "capital" / "MIXED.WAV", true},
      {"mp3name", recordings() / "mp3name" / "UPLOAD.MP3", false},  // not the exact name: converted, kept
      {"outside", dir_.path() / "elsewhere" / "mixed.wav", false},
  };
  for (const auto& c : cases) {
    if (c.mixed.extension() == ".MP3") {
      fs::create_directories(c.mixed.parent_path());
      media::testing::make_tone(c.mixed, 1.0, 440, 16000, 1, {"-c:a", "libmp3lame"});
    }
    add_ready(c.id, {"mic"}, c.mixed);
    ASSERT_EQ(compress_recording(app_, *store_, c.id).value(), true) << c.id;
    EXPECT_EQ(row(c.id).mixed_path, (recordings() / c.id / "upload.mp3").string()) << c.id;
    EXPECT_EQ(fs::exists(c.mixed), !c.deleted) << c.id;
  }
}

TEST_F(CompressTest, NothingToDoLeavesTheRecordingAsItWas) {
  add_ready("nomixed", {"mic"});
  ASSERT_TRUE(store_->insert_recording({"unfinished", "t", "mic", (recordings() / "unfinished").string(), 1}, {}));
  add_ready("gone", {"mic"});
  fs::remove(recordings() / "gone" / "mic.wav");
  // A row that names an "upload.mp3" holding no audio.
  const auto junk = recordings() / "junk" / "upload.mp3";
  fs::create_directories(junk.parent_path());
  media::testing::write_file(junk, std::string(300, '\x5a'));
  add_ready("junk", {"mic"}, junk);
  add_ready("noffmpeg", {"mic"});
  struct Case {
    std::string id;
    std::optional<std::string> path;  // PATH during the job
  };
  const std::vector<Case> cases = {{"missing-row", {}}, {"unfinished", {}}, {"gone", {}},
                                   {"noffmpeg", path_without_ffmpeg()}};
  for (const auto& c : cases) {
    std::optional<testing::ScopedPath> path;
    if (c.path) path.emplace(*c.path);
    const auto before = store_->get_recording(c.id).value();
    EXPECT_EQ(compress_recording(app_, *store_, c.id).value(), false) << c.id;
    EXPECT_EQ(store_->get_recording(c.id).value(), before) << c.id;
    EXPECT_FALSE(fs::exists(recordings() / c.id / "upload.mp3")) << c.id;
  }
  EXPECT_TRUE(fs::exists(recordings() / "noffmpeg" / "mic.wav"));
  EXPECT_TRUE(updated().empty());
}

TEST_F(CompressTest, AWholeUploadMp3NotOlderThanItsSourceIsReused) {
  const auto wav = make_wav(recordings() / "r" / "mic.wav");
  const auto mp3 = recordings() / "r" / "upload.mp3";
  const std::atomic<bool> cancel{false};
  const media::FfmpegInfo ffmpeg{"/usr/bin/ffmpeg", media::FfmpegSource::system, "x"};
  // Whole: as long as the WAV, and not what a conversion of it would give (another tone). Cut short: its
  // first part, as a full disk leaves it.
  const auto whole = media::testing::make_tone(dir_.path() / "whole.mp3", 1.0, 880, 16000, 1,
                                               {"-c:a", "libmp3lame", "-b:a", "32k"});
  const std::string whole_bytes = read_file(whole);
  struct Case {
    std::string bytes;
    std::chrono::seconds age;  // of the MP3 against the WAV
    bool reused;
  };
  const std::vector<Case> cases = {
      {whole_bytes, std::chrono::seconds(0), true},
      {whole_bytes, std::chrono::seconds(5), true},
      {whole_bytes, std::chrono::seconds(-5), false},
      {whole_bytes.substr(0, whole_bytes.size() / 2), std::chrono::seconds(5), false},
      {"earlier bytes", std::chrono::seconds(5), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    media::testing::write_file(mp3, c.bytes);
    fs::last_write_time(mp3, fs::last_write_time(wav) + c.age);
    EXPECT_EQ(compress_with_ffmpeg(ffmpeg, recordings() / "r", wav, cancel, {}).value(), mp3);
    EXPECT_EQ(read_file(mp3) == c.bytes, c.reused) << i;
    EXPECT_NEAR(static_cast<double>(duration_of(mp3)), 1000.0, 100.0) << i;
  }
  // With its source gone, whatever is there is taken.
  fs::remove(wav);
  media::testing::write_file(mp3, "left over");
  EXPECT_EQ(compress_with_ffmpeg(ffmpeg, recordings() / "r", wav, cancel, {}).value(), mp3);
  EXPECT_EQ(read_file(mp3), "left over");
}

// The disk fills while ffmpeg writes the MP3, and ffmpeg still ends with 0: neither the job after a stop, nor
// a prepare, nor the start-up sweep over an "upload.mp3" left cut short takes that for a conversion. The WAV
// stays the row's file, nothing cut short is left, and the error carries ffmpeg's reason.
TEST_F(CompressTest, AConversionCutShortByAFullDiskKeepsTheWav) {
  test::SmallFileSystem small(recordings(), "700k");
  if (small.skip) GTEST_SKIP() << *small.skip;
  add_ready("r", {"mic"});
  const fs::path wav = recordings() / "r" / "mic.wav";
  const fs::path mp3 = recordings() / "r" / "upload.mp3";
  // 20.5 s: 656 kB of WAV, leaving 57 kB for an MP3 of 82 kB.
  make_wav(wav, 20.5);
  const auto recording = row("r");
  const std::string wav_bytes = read_file(wav);
  const auto unchanged = [&](const std::string& what) {
    EXPECT_EQ(row("r"), recording) << what;
    EXPECT_EQ(read_file(wav), wav_bytes) << what;
    EXPECT_FALSE(fs::exists(mp3)) << what;
    EXPECT_FALSE(fs::exists(recordings() / "r" / "upload.mp3.part")) << what;
  };
  const auto full_disk = [](const CommandError& error) {
    return error.code == "media.run" && error.message.find("No space left on device") != std::string::npos;
  };

  auto job = compress_recording(app_, *store_, "r");
  ASSERT_FALSE(job) << "converted";
  EXPECT_TRUE(full_disk(job.error())) << job.error().message;
  unchanged("job");

  const std::atomic<bool> cancel{false};
  auto prepared = prepare_upload_file(app_, *store_, recording, kDefaultUploadLimit, cancel);
  ASSERT_FALSE(prepared) << prepared->path;
  EXPECT_TRUE(full_disk(prepared.error())) << prepared.error().message;
  unchanged("prepare");

  // What such a run left before a crash, newer than the WAV: the sweep of the next start.
  const auto whole = dir_.path() / "whole.mp3";
  media::testing::ffmpeg({"-i", wav.string(), "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k",
                          whole.string()});
  media::testing::write_file(mp3, read_file(whole).substr(0, 40000));
  run_pending_compress_jobs(app_);
  unchanged("sweep");
  EXPECT_TRUE(updated().empty());

  // With room again, the sweep converts it.
  ASSERT_TRUE(small.resize("2m"));
  run_pending_compress_jobs(app_);
  EXPECT_EQ(row("r").mixed_path, mp3.string());
  EXPECT_NEAR(static_cast<double>(duration_of(mp3)), 20500.0, 150.0);
  EXPECT_FALSE(fs::exists(wav));
}

// ffmpeg's progress lines as fast as a pipe carries them: the page gets about one event per 100 ms of the
// job and the last one.
TEST_F(CompressTest, APrepareSendsAtMostAProgressEventPer100Ms) {
  auto clock = std::make_shared<testing::SteppingClock>(std::chrono::milliseconds(1));
  media_->clock = clock;
  add_ready("r", {"mic"});  // 1 s
  use_stand_in("i=0; while [ $i -lt 5000 ]; do echo out_time_us=$((i * 200)); i=$((i + 1)); done");
  auto prepared = call("media_prepare_upload", {{"recordingId", "r"}});
  ASSERT_TRUE(prepared) << prepared.error().dump();
  const auto progress = events("media://progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_LE(progress.size(), static_cast<std::size_t>(clock->elapsed() / std::chrono::milliseconds(100)) + 2);
  EXPECT_EQ(progress.back(), json::Value::parse(R"({"taskId":"r","phase":"compress","ratio":1.0})"));
}

TEST_F(CompressTest, AConversionThatDiesOrIsCancelledLeavesNoMp3AndTheWavIntact) {
  struct Case {
    std::string name;
    std::string on_convert;
    bool cancel;
    std::string code;
  };
  // The first writes part of its output and dies by a signal, as a crash or a kill would.
  const std::vector<Case> cases = {
      {"killed", "head -c 3000 /dev/urandom > \"$out\"; kill -9 $$", false, "media.run"},
      {"cancelled", "sleep 5", true, "media.cancelled"},
      // Ends well after writing bytes that are no MP3.
      {"garbage", "head -c 300 /dev/urandom > \"$out\"; exit 0", false, "media.run"},
  };
  for (const auto& c : cases) {
    const auto recording = add_ready(c.name, {"mic", "system"});
    const auto wav_bytes = read_file(*recording.mixed_path);
    use_stand_in(c.on_convert);
    const std::atomic<bool> cancel{c.cancel};
    auto prepared = prepare_upload_file(app_, *store_, recording, kDefaultUploadLimit, cancel);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().code, c.code) << c.name;
    if (c.name != "cancelled") {
      auto job = compress_recording(app_, *store_, c.name);
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().code, "media.run");
    }
    EXPECT_FALSE(fs::exists(recordings() / c.name / "upload.mp3")) << c.name;
    EXPECT_FALSE(fs::exists(recordings() / c.name / "upload.mp3.part")) << c.name;
    EXPECT_EQ(read_file(*recording.mixed_path), wav_bytes) << c.name;
    EXPECT_EQ(row(c.name), recording) << c.name;
  }
  // The next job with a working ffmpeg converts afresh.
  ASSERT_TRUE(store_->set_setting(kFfmpegPathSetting, json::Value(nullptr)));
  ASSERT_EQ(compress_recording(app_, *store_, "killed").value(), true);
  EXPECT_NEAR(static_cast<double>(duration_of(recordings() / "killed" / "upload.mp3")), 1000.0, 100.0);
}

TEST_F(CompressTest, AJobAndAPrepareOnOneRecordingConvertOnce) {
  add_ready("r", {"mic", "system"});
  const auto runs = dir_.path() / "runs.log";
  use_stand_in("echo run >> '" + runs.string() + "'; sleep 1");
  std::thread job([&] { run_compress_job(app_, "r"); });
  auto prepared = call("media_prepare_upload", {{"recordingId", "r"}});
  job.join();
  ASSERT_TRUE(prepared) << prepared.error().dump();
  EXPECT_EQ(read_file(runs), "run\n");
  const fs::path mp3 = recordings() / "r" / "upload.mp3";
  EXPECT_EQ(prepared->at("path"), mp3.string());
  EXPECT_EQ(prepared->at("sizeBytes"), fs::file_size(mp3));
  EXPECT_EQ(row("r").mixed_path, mp3.string());
  EXPECT_FALSE(fs::exists(recordings() / "r" / "mixed.wav"));
  EXPECT_EQ(updated(), std::vector<std::string>{"r"});
}

// A background conversion whose ffmpeg hangs: prepares of the same recording wait for it, yet the blocking
// pool keeps answering, and a cancel ends their wait.
TEST_F(CompressTest, AHungConversionHoldsNeitherThePoolNorACancelledPrepare) {
  add_ready("r", {"mic", "system"});
  const auto pids = dir_.path() / "pids";
  // Only the first conversion hangs; any later one converts.
  use_stand_in("if [ ! -e '" + pids.string() + "' ]; then echo $$ > '" + pids.string() + "'; sleep 600; fi");
  spawn_compress_job(app_, "r");
  const pid_t hung = std::stoi(media::testing::wait_for_file(pids));
  struct EndHung {
    pid_t group;
    ~EndHung() { ::kill(-group, SIGKILL); }
  } end_hung{::getpgid(hung)};

  // More of them than the blocking pool has threads.
  constexpr int kPrepares = 6;
  std::vector<std::future<Settlement>> prepares;
  for (int i = 0; i < kPrepares; ++i) {
    prepares.push_back(app_.call(command_table(), "media_prepare_upload", {{"recordingId", "r"}}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them all reach their wait
  auto list = app_.call(command_table(), "recordings_list", json::object({}));
  ASSERT_EQ(list.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(list.get());
  for (auto& prepare : prepares) EXPECT_EQ(prepare.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ASSERT_TRUE(call("media_ffmpeg_cancel", json::object({})));
  for (auto& prepare : prepares) {
    ASSERT_EQ(prepare.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = prepare.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error("media.cancelled", "已取消"));
  }
  EXPECT_EQ(row("r").mixed_path, (recordings() / "r" / "mixed.wav").string());
}

TEST_F(CompressTest, PrepareAnswersTheFileWithinTheLimitAndLeavesTheRowAlone) {
  const auto recording = add_ready("r", {"mic"});
  auto first = call("media_prepare_upload", {{"recordingId", "r"}});
  ASSERT_TRUE(first) << first.error().dump();
  const fs::path mp3 = recordings() / "r" / "upload.mp3";
  const auto size = fs::file_size(mp3);
  EXPECT_EQ(*first, json::Value::parse(R"({"path":")" + mp3.string() + R"(","name":"title r.mp3",)" +
                                       R"("mime":"audio/mpeg","sizeBytes":)" + std::to_string(size) +
                                       R"(,"compressed":true})"));
  EXPECT_EQ(row("r"), recording);
  const auto progress = events("media://progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json::Value::parse(R"({"taskId":"r","phase":"compress","ratio":1.0})"));

  struct Case {
    json::Value max_bytes;
    std::optional<std::string> too_large;  // the limit named in the error
  };
  const std::vector<Case> cases = {{json::Value(nullptr), {}},
                                   {json::Value(size), {}},
                                   {json::Value(size - 1), std::to_string(size - 1)},
                                   {json::Value(0), "0"}};
  for (const auto& c : cases) {
    auto answer = call("media_prepare_upload", {{"recordingId", "r"}, {"maxBytes", c.max_bytes}});
    if (c.too_large) {
      EXPECT_EQ(answer.error(), error("upload.too_large", "文件超过上传上限(" + *c.too_large + " 字节),请缩短录音"));
    } else {
      EXPECT_EQ(answer.value(), *first) << c.max_bytes.dump();  // the same file, reused
    }
  }
  // After the background job, the row's own MP3 is answered as it is, even without ffmpeg.
  ASSERT_EQ(compress_recording(app_, *store_, "r").value(), true);
  testing::ScopedPath no_ffmpeg(path_without_ffmpeg());
  auto compressed = call("media_prepare_upload", {{"recordingId", "r"}});
  ASSERT_TRUE(compressed) << compressed.error().dump();
  EXPECT_EQ(compressed->at("compressed"), false);
  EXPECT_EQ(compressed->at("path"), mp3.string());
}

TEST_F(CompressTest, PrepareErrors) {
  add_ready("wav", {"mic"});
  add_ready("theirs", {"mic"}, std::nullopt, "someone-else");
  ASSERT_TRUE(store_->insert_recording({"unfinished", "t", "mic", (recordings() / "unfinished").string(), 1}, {}));
  add_ready("gone", {"mic"});
  fs::remove(recordings() / "gone" / "mic.wav");
  // A row that names an "upload.mp3" holding no audio.
  const auto junk = recordings() / "junk" / "upload.mp3";
  fs::create_directories(junk.parent_path());
  media::testing::write_file(junk, std::string(300, '\x5a'));
  add_ready("junk", {"mic"}, junk);
  struct Case {
    std::string id;
    bool ffmpeg;
    json::Value expected;
  };
  const std::vector<Case> cases = {
      {"theirs", true, error("store.not_found", "theirs")},
      {"nobody", true, error("store.not_found", "nobody")},
      {"unfinished", true, error("upload.not_ready", "录音还没有可上传的文件")},
      {"gone", true, error("upload.file_missing", "录音文件已不存在")},
      {"wav", false, error("media.ffmpeg_required", "需要 ffmpeg 才能转成 mp3 后上传")},
      {"junk", false, error("media.run", "ffmpeg 执行失败:输出文件不是所要求的格式:" + junk.string())},
  };
  for (const auto& c : cases) {
    testing::ScopedPath path(c.ffmpeg ? path_with_ffmpeg() : path_without_ffmpeg());
    EXPECT_EQ(call("media_prepare_upload", {{"recordingId", c.id}}).error(), c.expected) << c.id;
  }
  signed_in_->sign_in("someone-else");
  EXPECT_TRUE(call("media_prepare_upload", {{"recordingId", "theirs"}}));
}

TEST_F(CompressTest, TheSweepCompressesEveryReadyRecording) {
  add_ready("a", {"mic"});
  add_ready("b", {"mic", "system"}, std::nullopt, "user");
  add_ready("c", {"mic"});
  ASSERT_TRUE(store_->set_recording_status("c", store::RecordingStatus::failed, "x"));
  run_pending_compress_jobs(app_);
  EXPECT_EQ(fs::path(*row("a").mixed_path).filename(), "upload.mp3");
  EXPECT_EQ(fs::path(*row("b").mixed_path).filename(), "upload.mp3");
  EXPECT_EQ(fs::path(*row("c").mixed_path).filename(), "mic.wav");
  auto ids = updated();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// A stand-in ffmpeg (the real one behind it) that notes each "-version" start, as finding ffmpeg does one.
class CountedFfmpegTest : public CompressTest {
 protected:
  fs::path counting_ffmpeg(const std::string& name) {
    return media::testing::write_script(dir_.path() / name, "[ \"$1\" = -version ] && echo >> '" +
                                                                starts_.string() + "'\nexec /usr/bin/ffmpeg \"$@\"\n");
  }
  std::size_t starts() const {
    const auto text = media::testing::read_file(starts_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path starts_ = dir_.path() / "starts";
};

TEST_F(CountedFfmpegTest, TheSweepStartsFfmpegOnlyForWorkAndFindsItOncePerSweep) {
  ASSERT_TRUE(store_->set_setting(kFfmpegPathSetting, counting_ffmpeg("ffmpeg-a").string()));
  // A library already converted: every row names its upload.mp3.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "done" + std::to_string(i);
    const auto wav = fs::path(*add_ready(id, {"mic"}).mixed_path);
    const auto mp3 = recordings() / id / "upload.mp3";
    fs::rename(wav, mp3);
    ASSERT_TRUE(store_->set_mixed_file(id, mp3.string(), fs::file_size(mp3)));
  }
  run_pending_compress_jobs(app_);
  EXPECT_EQ(starts(), 0u);
  EXPECT_TRUE(updated().empty());

  for (const char* id : {"new1", "new2", "new3"}) add_ready(id, {"mic"});
  run_pending_compress_jobs(app_);
  EXPECT_EQ(starts(), 1u);
  for (const char* id : {"new1", "new2", "new3"}) {
    EXPECT_EQ(fs::path(*row(id).mixed_path).filename(), "upload.mp3") << id;
  }
}

TEST_F(CountedFfmpegTest, TheLookupLooksAgainOnlyWhenThePathOrTheFileChanges) {
  const auto a = counting_ffmpeg("ffmpeg-a");
  ASSERT_TRUE(store_->set_setting(kFfmpegPathSetting, a.string()));
  FfmpegLookup lookup;
  auto found = [&] { return lookup.get(app_, *store_).value().value().path; };
  EXPECT_EQ(found(), a);
  EXPECT_EQ(found(), a);
  EXPECT_EQ(starts(), 1u);
  counting_ffmpeg("ffmpeg-a");  // the same file written again (an upgrade in place)
  EXPECT_EQ(found(), a);
  EXPECT_EQ(starts(), 2u);
  const auto b = counting_ffmpeg("ffmpeg-b");
  ASSERT_TRUE(store_->set_setting(kFfmpegPathSetting, b.string()));
  EXPECT_EQ(found(), b);
  EXPECT_EQ(found(), b);
  EXPECT_EQ(starts(), 3u);
}

TEST(UploadFileName, FollowsTheNameRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Weekly sync", "Weekly sync"},
      {"", "recording"},
      {" \u3000 ", "recording"},
      {" \t ", "_"},
      {"/", "_"},
      {"a\"*/:<>?\\|b", "a_________b"},
      {"tab\there\x7f\u0085end", "tab_here__end"},
      {"  周会: 计划  ", "周会_ 计划"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "会议", std::string(119, 'x') + "会"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(upload_file_name(title), name) << title;
}

}  // namespace
}  // namespace mavren::app
