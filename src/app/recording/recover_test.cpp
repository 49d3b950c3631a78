// Saving and discarding recovering recordings, and clearing track files, on a real store and real files.
#include "app/recording/recover.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "app/recording/stop.h"
#include "app/testing.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using store::RecordingStatus;

// Calls the job directly on the test's thread, without the coroutine or the blocking pool, so each
// outcome can be checked as soon as it returns.
class RecoverTest : public testing::LibraryFixture {
 protected:
  expected<std::optional<store::Recording>, CommandError> recover(const std::string& id, bool save,
                                                                  const Owner& owner = std::nullopt) {
    return recover_recording_job(*store_, ends_, owner, id, save, root(),
                                 [this](const std::string& rid) { compressed_.push_back(rid); });
  }
  // Ids handed to the compress callback, in call order; empty means that no compression was
  // started.
  std::vector<std::string> compressed_;
  // GoogleTest builds a new fixture for each test, so no kept end carries over from one test to
  // another.
  UnwrittenEnds ends_;
};

TEST_F(RecoverTest, SavingWithOnlyTheSystemTrackFinishesWithThatTrack) {
  add("r", RecordingStatus::recovering);
  write_file(root() / "r" / "system.wav", 44 + 2 * 24000 + 1);  // 24000 samples and a torn half sample
  auto saved = recover("r", true);
  ASSERT_TRUE(saved) << saved.error().message;
  const store::Recording& r = saved->value();
  EXPECT_EQ(r.status, RecordingStatus::ready);
  // 24000 samples at 16 kHz: 24000 * 1000 / 16000 = 1500 ms. The odd last byte adds nothing.
  EXPECT_EQ(r.duration_ms, 1500u);
  ASSERT_EQ(r.tracks.size(), 1u);
  EXPECT_EQ(r.tracks[0].source, "system");
  EXPECT_EQ(r.tracks[0].samples, 24000u);
  // With a single track the mixed path names that track's own file.
  EXPECT_EQ(r.mixed_path, (root() / "r" / "system.wav").string());
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(compressed_, std::vector<std::string>{"r"});
}

TEST_F(RecoverTest, SavingWithNoTrackFileFailsTheRecording) {
  add("r", RecordingStatus::recovering);
  EXPECT_EQ(recover("r", true).error(),
            CommandError::make("recording.nothing_to_recover", "没有找到可恢复的录音文件"));
  EXPECT_EQ(row("r")->status, RecordingStatus::failed);
  EXPECT_EQ(row("r")->error, "没有找到可恢复的录音文件");
  // A failed recording must leave the list of those waiting for recovery, or it would be offered
  // again and again.
  EXPECT_TRUE(store_->list_recovering_for_owner(std::nullopt).value().empty());
  EXPECT_TRUE(compressed_.empty());
}

TEST_F(RecoverTest, OnlyRecoveringRecordingsOfTheOwnerAreSettled) {
  add("ready", RecordingStatus::ready);
  add("bobs", RecordingStatus::recovering, "bob");
  const auto not_recovering = CommandError::make("recording.not_recovering", "录音不在待恢复状态");
  // Both refusals come before the job looks at `save`, so saving and discarding must answer alike.
  for (bool save : {true, false}) {
    EXPECT_EQ(recover("ready", save).error(), not_recovering);
    // The row is in `recovering`, so only the owner check can refuse here, and the answer does not
    // reveal that the recording exists.
    EXPECT_EQ(recover("bobs", save, "alice").error(), CommandError::make("store.not_found", "bobs"));
  }
  // A discard that skipped the status check would have deleted this folder.
  EXPECT_TRUE(fs::exists(root() / "ready"));
  EXPECT_EQ(row("bobs")->status, RecordingStatus::recovering);
}

TEST_F(RecoverTest, DiscardingRemovesFolderAndRowAlsoWhenTheFolderIsGone) {
  add("r", RecordingStatus::recovering);
  write_file(root() / "r" / "mic.wav", 100);
  add("gone", RecordingStatus::recovering, std::nullopt, root() / "gone");
  // The row's folder is the data directory itself, which must not be deleted by a discard.
  add("outside", RecordingStatus::recovering, std::nullopt, data());
  EXPECT_EQ(recover("r", false).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "r"));
  EXPECT_EQ(recover("gone", false).value(), std::nullopt);
  EXPECT_EQ(row("r"), std::nullopt);
  EXPECT_EQ(row("gone"), std::nullopt);
  EXPECT_EQ(recover("outside", false).error().code, "recording.bad_path");
  // The refused discard keeps the row as well, so row and folder stay together.
  EXPECT_TRUE(row("outside"));
}

// One round might happen to run the saves one after the other, so the race is repeated with a
// fresh recording each time.
TEST_F(RecoverTest, OfTwoConcurrentSavesOfOneRecordingExactlyOneProceeds) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "r" + std::to_string(round);
    add(id, RecordingStatus::recovering);
    // 3200 bytes after the header are 1600 samples, or 100 ms, enough for the winner to finish
    // with a track.
    write_file(root() / id / "mic.wav", 44 + 3200);
    std::barrier start(2);
    expected<std::optional<store::Recording>, CommandError> outcomes[2];
    auto save = [&](int which) {
      start.arrive_and_wait();
      // Each thread writes only its own slot and both are joined before the slots are read, so no
      // lock is needed. The empty compress callback also covers a save with no hook.
      outcomes[which] = recover_recording_job(*store_, ends_, {}, id, true, root(), {});
    };
    std::thread a(save, 0);
    std::thread b(save, 1);
    a.join();
    b.join();
    // Unequal has_value() means exactly one success. It is an ASSERT because the next lines read
    // the loser's error, which exists only then.
    ASSERT_NE(outcomes[0].has_value(), outcomes[1].has_value()) << round;
    const auto& loser = outcomes[0] ? outcomes[1] : outcomes[0];
    // The loser may be stopped by the first status check or by the compare-and-set, depending on
    // timing; both give this code.
    EXPECT_EQ(loser.error().code, "recording.not_recovering");
    EXPECT_EQ(row(id)->status, RecordingStatus::ready);
  }
}

class ClearTracksTest : public testing::LibraryFixture {
 protected:
  // A ready recording with a mic and a system track file of 1000 and 500 bytes and `mixed` as mixed file.
  void finished(const std::string& id, std::string_view mixed, const Owner& owner = std::nullopt,
                int64_t started_at = 1000) {
    add(id, RecordingStatus::recording, owner, std::nullopt, started_at);
    write_file(root() / id / "mic.wav", 1000);
    write_file(root() / id / "system.wav", 500);
    store::FinishedRecording f;
    // The sample counts follow from the file sizes less a 44-byte header, two bytes a sample:
    // (1000 - 44) / 2 = 478 and (500 - 44) / 2 = 228.
    f.tracks = {{"mic", (root() / id / "mic.wav").string(), 16000, 478},
                {"system", (root() / id / "system.wav").string(), 16000, 228}};
    // The mixed file is never written: clearing looks only at the name in the row, not at the
    // disk.
    f.mixed_path = (root() / id / mixed).string();
    ASSERT_TRUE(store_->finalize_recording(id, f));
  }
  expected<ClearTracksResult, CommandError> clear(const std::optional<std::string>& active = std::nullopt) {
    return clear_tracks_job(*store_, std::nullopt, active, root());
  }
};

// Each recording other than "done" misses a single condition, so a dropped check shows up under
// that recording's name.
TEST_F(ClearTracksTest, OnlyReadyRecordingsWithTheirUploadFileAreCleared) {
  finished("done", "upload.mp3");
  finished("wav", "mixed.wav");
  finished("case", "Upload.MP3");
  finished("failed", "upload.mp3");
  // Finalized first, so that it has tracks and an upload file and differs from "done" by its
  // status alone.
  ASSERT_TRUE(store_->set_recording_status("failed", RecordingStatus::failed, "x"));
  finished("active", "upload.mp3");
  finished("bobs", "upload.mp3", "bob");

  // Only "done" qualifies: 1000 + 500 = 1500 bytes.
  EXPECT_EQ(clear("active"), (ClearTracksResult{1, 1500}));
  EXPECT_FALSE(fs::exists(root() / "done" / "mic.wav"));
  EXPECT_FALSE(fs::exists(root() / "done" / "system.wav"));
  const auto done = row("done").value();
  EXPECT_TRUE(done.tracks.empty());
  // Clearing drops the track rows only; the recording stays ready and keeps its upload file's
  // path.
  EXPECT_EQ(done.status, RecordingStatus::ready);
  EXPECT_EQ(done.mixed_path, (root() / "done" / "upload.mp3").string());
  for (const char* kept : {"wav", "case", "failed", "active", "bobs"}) {
    EXPECT_EQ(row(kept)->tracks.size(), 2u) << kept;
    EXPECT_TRUE(fs::exists(root() / kept / "mic.wav")) << kept;
  }
  // With its tracks gone "done" no longer qualifies, so a second run counts nothing.
  EXPECT_EQ(clear("active"), (ClearTracksResult{0, 0}));
}

TEST_F(ClearTracksTest, MissingFilesCountNothingAndFilesOutsideTheFolderStay) {
  finished("gone", "upload.mp3");
  fs::remove(root() / "gone" / "mic.wav");
  fs::remove(root() / "gone" / "system.wav");
  // Track rows that name files outside the recordings folder: directly, through a look-alike sibling, and
  // through a link inside the folder.
  finished("outside", "upload.mp3");
  write_file(data() / "recordings2" / "mic.wav", 700);
  write_file(data() / "own.wav", 300);
  fs::remove(root() / "outside" / "system.wav");
  // The size lookup follows the link and finds 300 bytes, but the folder guard then refuses the
  // path, so they are not counted.
  fs::create_symlink(data() / "own.wav", root() / "outside" / "system.wav");
  store::FinishedRecording f;
  f.tracks = {{"mic", (data() / "recordings2" / "mic.wav").string(), 16000, 1},
              {"system", (root() / "outside" / "system.wav").string(), 16000, 1}};
  f.mixed_path = (root() / "outside" / "upload.mp3").string();
  // Finalizing again replaces the two track rows that finished() stored with the ones pointing
  // outside.
  ASSERT_TRUE(store_->finalize_recording("outside", f));

  // Both recordings lose their rows and so are counted, though no file was removed.
  EXPECT_EQ(clear(), (ClearTracksResult{2, 0}));
  EXPECT_TRUE(row("gone")->tracks.empty());
  EXPECT_TRUE(row("outside")->tracks.empty());
  EXPECT_TRUE(fs::exists(data() / "recordings2" / "mic.wav"));
  EXPECT_TRUE(fs::exists(data() / "own.wav"));
}

}  // namespace
}  // namespace mavren::app
