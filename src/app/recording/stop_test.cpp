#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "app/testing.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"
#include "app/recording/library.h"
#include "app/recording/recover.h"
#include "audio/mixdown.h"
#include "store/sqlite.h"
#include "tests/support/small_file_system.h"

namespace mavren::app::testing {
namespace {

using ::testing::ElementsAre;
using mavren::test::SmallFileSystem;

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

TEST_F(StopTest, EngineStopFailureKeepsWhatTheTracksHoldAndFreesTheState) {
  // Tracks without a sample: nothing to keep, the row is `failed` with the engine's text.
  engine_->script.samples = {{audio::SourceKind::mic, 0}, {audio::SourceKind::system, 0}};
  engine_->script.stop_error = audio::AudioError::device("写盘线程异常退出");
  const auto empty = start(audio::RecordingMode::both);
  auto stopped = stop_recording(app_, empty);
  EXPECT_EQ(stopped.error(), CommandError::make("audio.device", "音频设备错误:写盘线程异常退出"));
  auto row = *store_->get_recording(empty);
  EXPECT_EQ(row->status, store::RecordingStatus::failed);
  EXPECT_EQ(row->error, "音频设备错误:写盘线程异常退出");
  EXPECT_TRUE(calls().compressed.empty());

  // Tracks that hold audio are finished with what they hold.
  engine_->script.samples = {{audio::SourceKind::mic, 16000}, {audio::SourceKind::system, 8000}};
  const auto id = start(audio::RecordingMode::both);
  auto kept = stop_recording(app_, id);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->status, store::RecordingStatus::ready);
  EXPECT_EQ(kept->duration_ms, 1000u);
  EXPECT_EQ(kept->mixed_path, (recordings() / id / "mixed.wav").string());
  EXPECT_THAT(calls().compressed, ElementsAre(id));
  engine_->script.stop_error.reset();
  EXPECT_TRUE(start_recording(app_, audio::StartArgs{}));
}

TEST_F(StopTest, FinishWithoutTracksFailsAndSaysWhyInTheRow) {
  ASSERT_TRUE(store_->insert_recording({"r1", "t", "both", (dir_.path() / "r1").string(), 5}, std::nullopt));
  auto finished = finish_recording(*store_, state_->unwritten_ends(), "r1", dir_.path() / "r1", {}, 0);
  const std::string text = "状态不允许该操作:没有可混音的分轨";
  EXPECT_EQ(finished.error(), CommandError::make("audio.invalid_state", text));
  auto row = *store_->get_recording("r1");
  EXPECT_EQ(row->status, store::RecordingStatus::failed);
  EXPECT_EQ(row->error, text);

  // A row that does not exist: the first status write answers, nothing else is tried.
  auto missing = finish_recording(*store_, state_->unwritten_ends(), "nope", dir_.path(), {}, 0);
  EXPECT_EQ(missing.error().code, "store.not_found");
}

// A track write that fails while recording (the disk is full) stops the recording by itself through the
// user's stop: the page hears of the failure at once and then of the end, the failure is told outside the
// page, and the row keeps what the tracks hold.
TEST_F(StopTest, AFailedTrackWriteStopsTheRecordingByItself) {
  engine_->script.samples = {{audio::SourceKind::mic, 16000}};
  engine_->script.stop_error = audio::AudioError::from_io(std::make_error_code(std::errc::no_space_on_device));
  const std::string text = engine_->script.stop_error->display();
  const auto id = start(audio::RecordingMode::mic);
  engine_->report(audio::TrackFailedEvent{audio::SourceKind::mic, text});  // as the writer thread does

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (events("recording://finished").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto finished = events("recording://finished");
  ASSERT_EQ(finished.size(), 1u) << "the recording did not stop by itself";
  EXPECT_EQ(finished[0]["id"].get<std::string>(), id);
  EXPECT_EQ(finished[0]["status"].get<std::string>(), "ready");
  const auto reported = events("recording://source");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(json::dump(reported[0]),
            R"({"sessionId":")" + id + R"(","type":"track_failed","source":"mic","message":")" + text + R"("})");
  EXPECT_EQ(engine_->stops(), 1);
  EXPECT_EQ(state_->active_id(), std::nullopt);
  auto row = store_->get_recording(id).value().value();
  EXPECT_EQ(row.status, store::RecordingStatus::ready);
  EXPECT_EQ(row.duration_ms, 1000u);
  EXPECT_THAT(calls().compressed, ElementsAre(id));
  EXPECT_THAT(calls().notices, ElementsAre(text));
  EXPECT_TRUE(events("recording://error").empty());
}

// The disk fills while the tracks are written: what they hold is kept. One track ends `ready` with its
// header repaired to its data; two tracks whose mixdown no longer fits wait as `recovering` (no part of
// "mixed.wav" left), and are saved once there is room.
TEST_F(StopTest, AFullDiskKeepsWhatTheTracksHold) {
  SmallFileSystem small(recordings(), "320k");
  if (small.skip) GTEST_SKIP() << "no small file system can be made here: " << *small.skip;

  engine_->script.samples = {{audio::SourceKind::mic, 16000 * 12}};  // 384 kB: more than there is room for
  const auto mic = start(audio::RecordingMode::mic);
  auto kept = stop_recording(app_, mic);
  ASSERT_TRUE(kept) << kept.error().message;
  const auto track = recordings() / mic / "mic.wav";
  EXPECT_EQ(kept->status, store::RecordingStatus::ready);
  ASSERT_EQ(kept->tracks.size(), 1u);
  EXPECT_EQ(kept->tracks[0].samples, (std::filesystem::file_size(track) - 44) / 2);
  EXPECT_GT(kept->tracks[0].samples, 16000u * 8);
  EXPECT_EQ(kept->duration_ms, kept->tracks[0].samples * 1000 / 16000);
  EXPECT_EQ(kept->mixed_path, track.string());
  auto reader = audio::open_track_reader(track);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->frames(), kept->tracks[0].samples);
  EXPECT_THAT(calls().compressed, ElementsAre(mic));
  // As much room again as the first recording took.
  ASSERT_TRUE(small.resize("640k"));

  engine_->script.samples = {{audio::SourceKind::mic, 64000}, {audio::SourceKind::system, 64000}};  // 128 kB each
  const auto both = start(audio::RecordingMode::both);
  auto unfinished = stop_recording(app_, both);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().code, "audio.io");
  auto row = store_->get_recording(both).value().value();
  EXPECT_EQ(row.status, store::RecordingStatus::recovering);
  EXPECT_EQ(row.error, unfinished.error().message);
  EXPECT_FALSE(std::filesystem::exists(recordings() / both / "mixed.wav"));
  EXPECT_TRUE(std::filesystem::exists(recordings() / both / "system.wav"));

  ASSERT_TRUE(small.resize("2m"));
  // What the save of recovery does, on this thread: the mount is this thread's alone (unshare gives the
  // caller its own file-system context), so the command's pool thread would not see it.
  const auto folder = recordings() / both;
  auto saved = finish_recording(*store_, state_->unwritten_ends(), both, folder, rebuild_tracks(folder), 4000);
  ASSERT_TRUE(saved) << saved.error().message;
  row = store_->get_recording(both).value().value();
  EXPECT_EQ(row.status, store::RecordingStatus::ready);
  EXPECT_EQ(row.mixed_path, (recordings() / both / "mixed.wav").string());
  EXPECT_EQ(row.duration_ms, 4000u);
}

// The database on a small file system that fills: the stops cannot store how they ended. They must still
// never leave a row under way: the library answers the ends kept in memory, and stores them once there is room.
TEST(FullDatabaseTest, AStopTheStoreRefusesNeverLeavesTheRowUnderWay) {
  store::testing::TempDir dir;
  const auto db_folder = dir.path() / "db";
  SmallFileSystem small(db_folder, "1m");
  if (small.skip) GTEST_SKIP() << "no small file system can be made here: " << *small.skip;
  auto store = store::Store::open(db_folder / "mavren.db").value();
  const auto root = dir.path() / "recordings";
  for (const char* id : {"kept", "empty", "running"}) {
    ASSERT_TRUE(store->insert_recording({id, "t", "mic", (root / id).string(), 1}, std::nullopt));
    std::filesystem::create_directories(root / id);
  }
  std::ofstream(root / "kept" / "mic.wav", std::ios::binary) << std::string(44 + 2 * 16000, '\1');

  // Every page already written is checkpointed into the database and the log emptied: any write now needs
  // room that the filler has taken.
  {
    auto other = store::sqlite::Connection::open(db_folder / "mavren.db", 1000).value();
    ASSERT_TRUE(other.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const auto filler = db_folder / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }

  UnwrittenEnds ends;
  auto kept = finish_recording(*store, ends, "kept", root / "kept", rebuild_tracks(root / "kept"), 1000);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code, "store.db");
  auto empty = finish_recording(*store, ends, "empty", root / "empty", {}, 0);
  ASSERT_FALSE(empty);
  ASSERT_EQ(store->get_recording("kept").value()->status, store::RecordingStatus::recording) << "the disk is not full";

  // The library shows how the stops ended. While the disk is full the store refuses to delete or save, but
  // not as for a recording under way.
  auto rows = list_recordings_job(*store, ends, std::nullopt).value();
  std::map<std::string, store::RecordingStatus> shown;
  for (const auto& row : rows) {
    shown[row.id] = row.status;
    if (row.id == "kept") {
      EXPECT_EQ(row.duration_ms, 1000u);  // what the track holds, as for any to recover
    }
  }
  EXPECT_EQ(shown, (std::map<std::string, store::RecordingStatus>{{"kept", store::RecordingStatus::recovering},
                                                                 {"empty", store::RecordingStatus::failed},
                                                                 {"running", store::RecordingStatus::recording}}));
  auto got = get_recording_job(*store, ends, std::nullopt, "kept").value().value();
  EXPECT_EQ(got.status, store::RecordingStatus::recovering);
  EXPECT_EQ(got.error, kept.error().message);
  EXPECT_EQ(delete_recording_job(*store, ends, std::nullopt, "empty", root).error().code, "store.db");
  EXPECT_EQ(recover_recording_job(*store, ends, std::nullopt, "kept", true, root, {}).error().code, "store.db");

  // Room again: the next look at the library stores the kept ends, and recovery and deletion work on them.
  std::filesystem::remove(filler);
  ASSERT_TRUE(get_recording_job(*store, ends, std::nullopt, "running"));
  EXPECT_EQ(store->get_recording("kept").value()->status, store::RecordingStatus::recovering);
  EXPECT_EQ(store->get_recording("empty").value()->status, store::RecordingStatus::failed);
  EXPECT_FALSE(ends.find("kept"));
  auto saved = recover_recording_job(*store, ends, std::nullopt, "kept", true, root, {});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ((*saved)->status, store::RecordingStatus::ready);
  EXPECT_TRUE(delete_recording_job(*store, ends, std::nullopt, "empty", root));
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
