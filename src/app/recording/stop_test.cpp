#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/testing.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"
#include "audio/mixdown.h"

namespace mavren::app::testing {
namespace {

using ::testing::ElementsAre;

class StopTest : public RecordingFixture {
 protected:
  std::string start(audio::RecordingMode mode) {
    audio::StartArgs args;
    args.mode = mode;
    auto id = start_recording(app_, args);
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }
};

TEST_F(StopTest, AnotherIdIsNotFoundAndTheRecordingGoesOn) {
  const auto id = start(audio::RecordingMode::both);
  auto stopped = stop_recording(app_, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(stopped.error(), CommandError::make("recording.not_found", "没有这个进行中的录音"));
  EXPECT_EQ(state_->active_id(), id);
  EXPECT_EQ(engine_->stops(), 0);
}

TEST_F(StopTest, MicrophoneOnlyRecordingPlaysItsOwnTrack) {
  engine_->script.samples = {{audio::SourceKind::mic, 16008}};
  const auto id = start(audio::RecordingMode::mic);
  clock_->advance(std::chrono::seconds(5));
  auto finished = stop_recording(app_, id);
  ASSERT_TRUE(finished) << finished.error().message;

  const auto folder = recordings() / id;
  EXPECT_EQ(finished->status, store::RecordingStatus::ready);
  EXPECT_EQ(finished->mixed_path, (folder / "mic.wav").string());
  EXPECT_FALSE(std::filesystem::exists(folder / "mixed.wav"));
  EXPECT_EQ(finished->size_bytes, std::filesystem::file_size(folder / "mic.wav"));
  EXPECT_EQ(finished->duration_ms, 1000u);  // 16008 / 16, rounded down
  EXPECT_EQ(finished->ended_at, clock_->wall_ms());
  EXPECT_THAT(finished->tracks, ElementsAre(store::RecordingTrack{"mic", (folder / "mic.wav").string(), 16000, 16008}));
  EXPECT_EQ(state_->active_id(), std::nullopt);
  EXPECT_THAT(calls().compressed, ElementsAre(id));
}

TEST_F(StopTest, TwoTracksAreMixedIntoMixedWav) {
  const auto id = start(audio::RecordingMode::both);
  auto finished = stop_recording(app_, id);
  ASSERT_TRUE(finished) << finished.error().message;

  const auto folder = recordings() / id;
  const auto mixed = folder / "mixed.wav";
  EXPECT_EQ(finished->mixed_path, mixed.string());
  EXPECT_EQ(finished->size_bytes, std::filesystem::file_size(mixed));
  EXPECT_EQ(finished->duration_ms, 1000u);  // the longer track, 16000 samples
  ASSERT_EQ(finished->tracks.size(), 2u);
  EXPECT_EQ(finished->tracks[0].source, "mic");
  EXPECT_EQ(finished->tracks[1].source, "system");
  EXPECT_EQ(finished->tracks[1].samples, 8000u);
  auto reader = audio::open_track_reader(mixed);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->frames(), 16000u);
  // The stored answer is what the page gets: every key present, in order.
  auto text = json::write_text(*finished);
  EXPECT_NE(text.find(R"("status":"ready")"), std::string::npos) << text;
}

TEST_F(StopTest, EngineStopFailureMarksTheRowFailedAndFreesTheState) {
  const auto id = start(audio::RecordingMode::both);
  engine_->script.stop_error = audio::AudioError::device("写盘线程异常退出");
  auto stopped = stop_recording(app_, id);
  EXPECT_EQ(stopped.error(), CommandError::make("audio.device", "音频设备错误:写盘线程异常退出"));
  auto row = *store_->get_recording(id);
  EXPECT_EQ(row->status, store::RecordingStatus::failed);
  EXPECT_EQ(row->error, "音频设备错误:写盘线程异常退出");
  EXPECT_TRUE(calls().compressed.empty());
  engine_->script.stop_error.reset();
  EXPECT_TRUE(start_recording(app_, audio::StartArgs{}));
}

TEST_F(StopTest, FinishWithoutTracksFailsAndSaysWhyInTheRow) {
  ASSERT_TRUE(store_->insert_recording({"r1", "t", "both", (dir_.path() / "r1").string(), 5}, std::nullopt));
  auto finished = finish_recording(*store_, "r1", dir_.path() / "r1", {}, 0);
  const std::string text = "状态不允许该操作:没有可混音的分轨";
  EXPECT_EQ(finished.error(), CommandError::make("audio.invalid_state", text));
  auto row = *store_->get_recording("r1");
  EXPECT_EQ(row->status, store::RecordingStatus::failed);
  EXPECT_EQ(row->error, text);

  // A row that does not exist: the first status write answers, nothing else is tried.
  auto missing = finish_recording(*store_, "nope", dir_.path(), {}, 0);
  EXPECT_EQ(missing.error().code, "store.not_found");
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(StopTest, StartUpRecoveryRepairsAndMarksUnfinishedRowsOnly) {
  const auto a = dir_.path() / "a";
  const auto b = dir_.path() / "b";
  ASSERT_TRUE(store_->insert_recording({"a", "", "mic", a.string(), 1}, std::nullopt));
  ASSERT_TRUE(store_->insert_recording({"b", "", "both", b.string(), 2}, std::nullopt));
  ASSERT_TRUE(store_->insert_recording({"gone", "", "mic", (dir_.path() / "gone").string(), 3}, std::nullopt));
  ASSERT_TRUE(store_->insert_recording({"done", "", "mic", a.string(), 4}, std::nullopt));
  ASSERT_TRUE(store_->set_recording_status("b", store::RecordingStatus::finalizing, std::nullopt));
  ASSERT_TRUE(store_->finalize_recording("done", {{}, "x.wav", 5, 0, 0}));
  // A header-less, odd-length track as a crash leaves it, and a track with a stale header.
  write_bytes(a / "mic.wav", std::string(44 + 7, '\1'));
  write_bytes(b / "system.wav", std::string(10, '\2'));

  recover_interrupted_recordings(*store_);

  for (const char* id : {"a", "b", "gone"}) {
    auto row = *store_->get_recording(id);
    EXPECT_EQ(row->status, store::RecordingStatus::recovering) << id;
    EXPECT_EQ(row->error, "应用上次异常退出,录音未正常结束") << id;
  }
  EXPECT_EQ((*store_->get_recording("done"))->status, store::RecordingStatus::ready);
  EXPECT_EQ(std::filesystem::file_size(a / "mic.wav"), 44u + 6u);
  auto repaired = audio::open_track_reader(a / "mic.wav");
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->frames(), 3u);
  EXPECT_EQ(std::filesystem::file_size(b / "system.wav"), 44u);  // shorter than a header: the empty WAV
}

TEST_F(StopTest, RebuildTracksFindsWhatIsThere) {
  const auto folder = dir_.path() / "only-system";
  write_bytes(folder / "system.wav", std::string(44 + 320, '\0'));
  EXPECT_THAT(rebuild_tracks(folder),
              ElementsAre(store::RecordingTrack{"system", (folder / "system.wav").string(), 16000, 160}));
  EXPECT_TRUE(rebuild_tracks(dir_.path() / "missing").empty());
}

}  // namespace
}  // namespace mavren::app::testing
