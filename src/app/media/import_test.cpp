// Import of media files through the real command table, the in-process decoder and the real ffmpeg program,
// with ffmpeg on the search path and without it.
#include "app/media/import.h"

#include <gtest/gtest.h>

#include "app/media/media_fixture.h"
#include "audio/track_writer.h"
#include "media/media_testing.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using media::testing::make_tone;

class ImportTest : public testing::MediaFixture {
 protected:
  static void SetUpTestSuite() {
    sources_ = new media::testing::TempDir();
    const auto& d = *sources_;
    make_tone(d / "Talk.MP3", 3.0, 1000, 44100, 2, {"-c:a", "libmp3lame", "-b:a", "128k"});
    make_tone(d / "clip.mp4", 2.0, 1000, 44100, 2, {"-c:a", "aac"});
    make_tone(d / "song.flac", 1.5, 1000, 44100, 2, {"-c:a", "flac"});
    media::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-an",
                                (d / "silent.mp4").string()});
    media::testing::write_file(d / "broken.flac", std::string(4096, '\x5a'));
    media::testing::write_file(d / "broken.opus", std::string(4096, '\x5a'));
    media::testing::write_file(d / "notes.txt", "not media at all\n");
    // Files without any audio under the names of Ogg audio, and one with audio in a codec nothing here reads.
    media::testing::write_file(d / "empty.ogg", "");
    media::testing::write_file(d / "notes.opus", "not media at all\n");
    media::testing::write_file(d / "notes.ogg", "not media at all\n");
    media::testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-an", "-c:v", "libtheora",
                            (d / "theora.ogg").string()});
    media::testing::write_celt_ogg(d / "celt.ogg");
    // Ten minutes: thousands of packets for the decoder to report.
    make_tone(d / "long.mp3", 600.0, 440, 8000, 1, {"-c:a", "libmp3lame", "-b:a", "16k"});
    ASSERT_TRUE(audio::TrackWriter::create(d / "empty.wav"));  // a valid header and no samples
  }
  static void TearDownTestSuite() {
    delete sources_;
    sources_ = nullptr;
  }
  static fs::path source(const std::string& name) { return *sources_ / name; }

  // The folders under recordings/ (one per recording left behind).
  std::size_t folders() const {
    if (!fs::exists(recordings())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(recordings()), fs::directory_iterator()));
  }

  static inline media::testing::TempDir* sources_ = nullptr;
};

TEST_F(ImportTest, ImportsMakeAReadyRecordingOfModeImport) {
  struct Case {
    std::string file;
    bool ffmpeg;
    std::string title;
    std::string audio;      // the audio file's name in the folder
    double duration_ms;     // ±50; a byte copy has 0
  };
  const std::vector<Case> cases = {
      {"Talk.MP3", true, "Talk", "audio.wav", 3000},
      {"Talk.MP3", false, "Talk", "audio.wav", 3000},
      {"clip.mp4", true, "clip", "audio.wav", 2000},
      {"song.flac", false, "song", "audio.wav", 1500},
      {"celt.ogg", false, "celt", "source.ogg", 0},  // audio the decoder has no codec for: a byte copy
  };
  for (const auto& c : cases) {
    testing::ScopedPath path(c.ffmpeg ? path_with_ffmpeg() : path_without_ffmpeg());
    auto answer = call("media_import_file", {{"path", source(c.file).string()}});
    ASSERT_TRUE(answer) << c.file << ": " << answer.error().dump();
    const std::string id = answer->at("id").get<std::string>();
    const auto stored = row(id);
    EXPECT_EQ(*answer, json::write(stored)) << c.file;
    EXPECT_EQ(stored.title, c.title);
    EXPECT_EQ(stored.mode, "import");
    EXPECT_EQ(stored.status, store::RecordingStatus::ready);
    EXPECT_TRUE(stored.tracks.empty());
    EXPECT_EQ(stored.dir, (recordings() / id).string());
    const fs::path audio = recordings() / id / c.audio;
    EXPECT_EQ(stored.mixed_path, audio.string()) << c.file;
    EXPECT_EQ(stored.size_bytes, fs::file_size(audio));
    EXPECT_NEAR(static_cast<double>(stored.duration_ms), c.duration_ms, 50.0) << c.file;
    if (c.audio == "audio.wav") {
      const auto wav = media::testing::read_wav(audio);
      EXPECT_EQ(wav.rate, 16000);
      EXPECT_EQ(wav.channels, 1);
      EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    } else {
      EXPECT_EQ(media::testing::read_file(audio), media::testing::read_file(source(c.file)));
    }
    EXPECT_TRUE(store_->get_recording_for_owner(id, std::nullopt).value()) << "ownerless";
    const auto progress = events("media://progress");
    if (c.audio == "audio.wav") {
      ASSERT_FALSE(progress.empty());
      EXPECT_EQ(progress.back().at("taskId"), id);
      EXPECT_EQ(progress.back().at("phase"), "import");
    }
  }
  EXPECT_EQ(folders(), cases.size());
}

TEST_F(ImportTest, AFailedImportLeavesNoFolderAndNoRow) {
  struct Case {
    std::string file;
    bool ffmpeg;
    std::string code;
    std::string message;  // empty: only checked not to carry the decoder's prefix
    std::string on_convert = {};  // set: a stand-in ffmpeg that runs this instead of converting
    bool message_is_prefix = false;
    std::string or_code = {};  // another code that is as right
  };
  const std::vector<Case> cases = {
      {"notes.txt", false, "media.not_installed", "导入视频需要先安装 ffmpeg"},
      {"broken.flac", false, "media.decode_failed", ""},
      // ffmpeg either fails on it or writes a WAV without samples: both are errors.
      {"broken.flac", true, "media.run", "", {}, false, "media.decode_failed"},
      {"missing.mp3", true, "import.not_a_file", "选择的不是文件"},
      {"", true, "import.not_a_file", "选择的不是文件"},  // the sources' folder itself
      // An ffmpeg that ends well without writing anything.
      {"clip.mp4", true, "media.run", "ffmpeg 执行失败:没有生成输出文件", "exit 0"},
      // The decoder refuses a WAV without samples, and ffmpeg's header-only result is no better.
      {"empty.wav", true, "media.decode_failed", "没有解码出任何音频"},
      {"empty.wav", false, "media.decode_failed", "没有解码出任何音频"},
      {"silent.mp4", true, "import.no_audio", "这个文件没有音频"},  // a video without a sound track
      // Without ffmpeg, Ogg names on files that hold no audio: nothing to copy.
      {"empty.ogg", false, "import.no_audio", "这个文件没有音频"},
      {"notes.opus", false, "import.no_audio", "这个文件没有音频"},
      {"notes.ogg", false, "import.no_audio", "这个文件没有音频"},
      {"broken.opus", false, "import.no_audio", "这个文件没有音频"},
      {"theora.ogg", false, "import.no_audio", "这个文件没有音频"},
      {"theora.ogg", true, "import.no_audio", "这个文件没有音频"},
      // An ffmpeg that ends well after writing something that is no WAV at all.
      {"clip.mp4", true, "media.run", "ffmpeg 执行失败:输出文件不是所要求的格式:" + recordings().string(),
       "head -c 300 /dev/urandom > \"$out\"; exit 0", true},
  };
  for (const auto& c : cases) {
    testing::ScopedPath path(c.ffmpeg ? path_with_ffmpeg() : path_without_ffmpeg());
    if (!c.on_convert.empty()) use_stand_in(c.on_convert);
    auto answer = call("media_import_file", {{"path", source(c.file).string()}});
    ASSERT_FALSE(answer) << c.file;
    const auto error = json::read<CommandError>(answer.error()).value();
    EXPECT_TRUE(error.code == c.code || error.code == c.or_code) << c.file << ": " << error.code;
    if (c.message_is_prefix) {
      EXPECT_TRUE(error.message.starts_with(c.message)) << c.file << ": " << error.message;
    } else if (!c.message.empty()) {
      EXPECT_EQ(error.message, c.message) << c.file;
    }
    EXPECT_FALSE(error.message.starts_with("无法解码音频:")) << c.file;
    EXPECT_FALSE(error.message.empty()) << c.file;
    ASSERT_TRUE(store_->set_setting(kFfmpegPathSetting, json::Value(nullptr)));
  }
  EXPECT_EQ(folders(), 0u);
  EXPECT_TRUE(store_->list_recordings().value().empty());
}

// A long file decoded in the process reports every packet: the page gets about one event per 100 ms of the
// import and the last one, 1.0.
TEST_F(ImportTest, ALongImportSendsAtMostAProgressEventPer100Ms) {
  testing::ScopedPath path(path_without_ffmpeg());
  auto clock = std::make_shared<testing::SteppingClock>(std::chrono::milliseconds(1));
  media_->clock = clock;
  auto answer = call("media_import_file", {{"path", source("long.mp3").string()}});
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_NEAR(answer->at("durationMs").get<double>(), 600000.0, 100.0);
  const auto progress = events("media://progress");
  // At least one per 100 ms of a run that read the clock thousands of times.
  ASSERT_GE(progress.size(), 20u);
  EXPECT_LE(progress.size(), static_cast<std::size_t>(clock->elapsed() / std::chrono::milliseconds(100)) + 2);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_LE(progress[i - 1].at("ratio").get<double>(), progress[i].at("ratio").get<double>()) << i;
  }
  EXPECT_EQ(progress.back(), json::Value::parse(R"({"taskId":")" + answer->at("id").get<std::string>() +
                                                R"(","phase":"import","ratio":1.0})"));
}

TEST_F(ImportTest, ACancelledImportLeavesNothingAndTheOwnerIsTheSignedInUser) {
  testing::ScopedPath path(path_with_ffmpeg());
  for (const auto& file : {"song.flac", "clip.mp4"}) {  // the decoder, then ffmpeg
    const std::atomic<bool> cancel{true};
    auto cancelled = import_media_file(app_, *store_, recordings(), source(file), std::nullopt, cancel);
    ASSERT_FALSE(cancelled) << file;
    EXPECT_EQ(cancelled.error(), CommandError::make("media.cancelled", "已取消")) << file;
  }
  EXPECT_EQ(folders(), 0u);
  EXPECT_TRUE(store_->list_recordings().value().empty());

  // The command clears a cancel left over from an earlier job, and the signed-in user owns the import.
  media_->cancel->store(true);
  signed_in_->sign_in("user-1");
  auto answer = call("media_import_file", {{"path", source("song.flac").string()}});
  ASSERT_TRUE(answer) << answer.error().dump();
  const std::string id = answer->at("id").get<std::string>();
  EXPECT_TRUE(store_->get_recording_for_owner(id, "user-1").value());
  EXPECT_FALSE(store_->get_recording_for_owner(id, std::nullopt).value());
}

TEST_F(ImportTest, FoldersOfInterruptedImportsAreRemovedAtStartUpAndNothingElse) {
  // What an import leaves when the client dies during its conversion: a stand-in ffmpeg copies the folder as
  // it is at that moment (its partial output written), for each converter.
  const fs::path left = dir_.path() / "left";
  fs::create_directories(left);
  testing::ScopedPath path(path_with_ffmpeg());
  use_stand_in("head -c 65536 /dev/zero > \"$out\"; cp -r \"$(dirname \"$out\")\" '" + left.string() +
               "/'; exit 1");
  ASSERT_FALSE(call("media_import_file", {{"path", source("clip.mp4").string()}}));
  ASSERT_EQ(folders(), 0u);
  ASSERT_EQ(std::distance(fs::directory_iterator(left), fs::directory_iterator()), 1);
  const fs::path crashed = recordings() / fs::directory_iterator(left)->path().filename();
  fs::rename(fs::directory_iterator(left)->path(), crashed);
  ASSERT_TRUE(fs::exists(crashed / "audio.wav"));
  // The decoder's part file, in a folder as the import makes it.
  const fs::path decoding = recordings() / "0b5e4f64-1b8e-4d5a-9a8e-3c2d1e0f9a7b";
  fs::create_directories(decoding);
  media::testing::write_file(decoding / kImportMarker, "");
  media::testing::write_file(decoding / "audio.wav.part", std::string(65536, '\0'));

  // Left alone: a finished import (its row names it), a recording's folder without a row, and a marker
  // behind a link.
  ASSERT_TRUE(store_->set_setting(kFfmpegPathSetting, json::Value(nullptr)));
  auto kept_import = call("media_import_file", {{"path", source("song.flac").string()}});
  ASSERT_TRUE(kept_import) << kept_import.error().dump();
  const fs::path imported = recordings() / kept_import->at("id").get<std::string>();
  EXPECT_FALSE(fs::exists(imported / kImportMarker)) << "the marker goes once the row is ready";
  media::testing::write_file(imported / kImportMarker, "");  // as a crash just after the row was finished
  const fs::path recording = recordings() / "a-recording";
  make_wav(recording / "mic.wav");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  media::testing::write_file(outside / kImportMarker, "");
  fs::create_directory_symlink(outside, recordings() / "link");

  remove_orphan_import_folders(*store_, recordings());
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_FALSE(fs::exists(decoding));
  EXPECT_TRUE(fs::exists(imported / "audio.wav"));
  EXPECT_TRUE(fs::exists(recording / "mic.wav"));
  EXPECT_TRUE(fs::exists(outside / kImportMarker));
  EXPECT_TRUE(fs::is_symlink(recordings() / "link"));
}

}  // namespace
}  // namespace mavren::app
