// The library, recovery and permission commands through the real command table and runtime: argument and
// answer forms, the checks made before any job, and the revealer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/storage/commands.h"
#include "app/recording/library.h"
#include "app/testing.h"
#include "app/recording/recording_state.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using store::RecordingStatus;

// Stands in for the desktop's file manager and keeps the items it was asked to show. It is called
// on the blocking pool while the test reads from its own thread, hence the lock.
class RecordingRevealer final : public FileRevealer {
 public:
  expected<void, std::string> reveal(const fs::path& item) override {
    std::lock_guard lock(mutex_);
    // Noted before the existence check, so failed requests appear in the list too.
    shown_.push_back(item);
    if (!fs::exists(item)) return unexpected(std::string("item is gone"));
    return {};
  }
  // Answers a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<fs::path> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;  // guards shown_
  std::vector<fs::path> shown_;
};

// Registers the state objects the commands look up, then sends each call through the command table
// as the page would. Tests prepare rows and files directly and check the settled answer, the store
// and the revealer.
class LibraryCommandsTest : public testing::LibraryFixture {
 protected:
  LibraryCommandsTest() {
    app_.states().manage(store_);
    app_.states().manage(recording_);
    // The interface is named because the registry is asked by type: registered as ScriptedSession,
    // it would not be found as a SessionSource. The revealer below needs the same.
    app_.states().manage<SessionSource>(session_);
    app_.states().manage<FileRevealer>(revealer_);
  }

  Settlement call(std::string command, json::Value args) {
    return testing::call_and_wait(app_, std::move(command), std::move(args));
  }
  // Builds the expected error through the same writer as the real answers, so the tests compare
  // code and message without fixing the JSON layout.
  static json::Value error(std::string_view code, std::string_view message) {
    return json::write(CommandError::make(std::string(code), std::string(message)));
  }

  // Declared before the application, which refers to it, and therefore destroyed after it.
  Runtime runtime_{Runtime::Options{2, 4}};
  InProcessApp app_{runtime_, data()};
  std::shared_ptr<RecordingState> recording_ = std::make_shared<RecordingState>(nullptr);
  std::shared_ptr<RecordingRevealer> revealer_ = std::make_shared<RecordingRevealer>();
  std::shared_ptr<testing::ScriptedSession> session_ = std::make_shared<testing::ScriptedSession>();
};

// Nobody is signed in, so bob's recording stays out of both lists and fetching it answers null.
TEST_F(LibraryCommandsTest, ListsAndGetsAnswerRecordingSummaries) {
  add("a", RecordingStatus::ready, std::nullopt, std::nullopt, 1);
  add("b", RecordingStatus::recovering, std::nullopt, std::nullopt, 2);
  add("c", RecordingStatus::recovering, std::nullopt, std::nullopt, 3);
  add("bobs", RecordingStatus::ready, "bob");
  auto ids = [](const Settlement& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer.value()) out.push_back(r.at("id").get<std::string>());
    return out;
  };
  // The last argument of add sets the order: the full list runs newest first, the recovery list
  // oldest first.
  EXPECT_EQ(ids(call("recordings_list", json::Value::object())), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(ids(call("recordings_list_recovering", json::Value::object())), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(call("recordings_get", {{"id", "a"}}).value(), json::write(*row("a")));
  EXPECT_EQ(call("recordings_get", {{"id", "bobs"}}).value(), json::Value(nullptr));
}

// Each command must treat bob's recording like an unknown id, but the wording differs by where the
// refusal arises: the ownership check in the store gives a full sentence, delete and recover give
// the bare id, and reveal has its own text.
TEST_F(LibraryCommandsTest, AnotherAccountsRecordingIsMissingWithEachCommandsOwnMessage) {
  add("bobs", RecordingStatus::recovering, "bob");
  add("alices", RecordingStatus::recovering, "alice");
  session_->sign_in("alice");
  EXPECT_EQ(call("recordings_list", json::Value::object()).value().size(), 1u);
  EXPECT_EQ(call("recordings_get", {{"id", "bobs"}}).value(), json::Value(nullptr));
  EXPECT_EQ(call("recordings_rename", {{"id", "bobs"}, {"title", "x"}}).error(),
            error("store.not_found", "找不到记录:bobs"));
  EXPECT_EQ(call("recordings_set_folder", {{"id", "bobs"}, {"folderId", "f"}}).error(),
            error("store.not_found", "找不到记录:bobs"));
  EXPECT_EQ(call("recordings_delete", {{"id", "bobs"}}).error(), error("store.not_found", "bobs"));
  EXPECT_EQ(call("recordings_recover", {{"id", "bobs"}, {"save", false}}).error(), error("store.not_found", "bobs"));
  EXPECT_EQ(call("recordings_reveal", {{"id", "bobs"}}).error(), error("store.not_found", "录音不存在"));
  // The refusal has to come before the file manager is involved, or the path of another account's
  // recording would be shown.
  EXPECT_TRUE(revealer_->shown().empty());
  EXPECT_EQ(row("bobs")->title, "title bobs");
  session_->sign_in(std::nullopt);
  // Signed out, only recordings that belong to nobody are visible, and both of these have an
  // owner.
  EXPECT_EQ(call("recordings_list", json::Value::object()).value().size(), 0u);
}

TEST_F(LibraryCommandsTest, RenameAndSetFolderThroughTheTable) {
  add("r");
  // A space and an ideographic space: both are trimmed as white space, which leaves an empty
  // title.
  EXPECT_EQ(call("recordings_rename", {{"id", "r"}, {"title", " \u3000"}}).error(),
            error("recording.bad_title", "标题不能为空且不超过 200 个字符"));
  EXPECT_EQ(call("recordings_rename", {{"id", "ghost"}, {"title", "x"}}).error(),
            error("store.not_found", "找不到记录:ghost"));
  EXPECT_EQ(call("recordings_rename", {{"id", "r"}, {"title", "  周会 "}}).value(), json::Value(nullptr));
  EXPECT_EQ(row("r")->title, "周会");
  EXPECT_EQ(call("recordings_set_folder", {{"id", "r"}, {"folderId", "f"}}).value(), json::Value(nullptr));
  EXPECT_EQ(row("r")->folder_id, "f");
  // Leaving folderId out clears the folder set just before, the same as sending null.
  EXPECT_EQ(call("recordings_set_folder", {{"id", "r"}}).value(), json::Value(nullptr));
  EXPECT_EQ(row("r")->folder_id, std::nullopt);
}

TEST_F(LibraryCommandsTest, DeletingTheRunningRecordingIsRefusedBeforeTheStoreIsAsked) {
  // No row is added for "live". The answer in_progress instead of not_found therefore proves that
  // the active id is checked before the store.
  recording_->register_active(ActiveRecording{"live", nullptr, nullptr});
  EXPECT_EQ(call("recordings_delete", {{"id", "live"}}).error(), error("recording.in_progress", "正在录制,不能删除"));
  add("done");
  // Only the running recording is protected; others can be deleted meanwhile.
  EXPECT_EQ(call("recordings_delete", {{"id", "done"}}).value(), json::Value(nullptr));
  EXPECT_EQ(row("done"), std::nullopt);
  recording_->take_active("live");
}

TEST_F(LibraryCommandsTest, RevealShowsTheMixedFileElseTheFolder) {
  add("folder");
  add("mixed");
  add("gone");
  ASSERT_TRUE(store_->set_mixed_file("mixed", (root() / "mixed" / "mixed.wav").string(), 1));
  write_file(root() / "mixed" / "mixed.wav", 1);
  // A mixed file is recorded for "gone" but never written, so the stored path leads nowhere.
  ASSERT_TRUE(store_->set_mixed_file("gone", (root() / "gone" / "mixed.wav").string(), 1));

  EXPECT_EQ(call("recordings_reveal", {{"id", "folder"}}).value(), json::Value(nullptr));
  EXPECT_EQ(call("recordings_reveal", {{"id", "mixed"}}).value(), json::Value(nullptr));
  EXPECT_EQ(call("recordings_reveal", {{"id", "gone"}}).error(),
            error("shell.reveal_failed", (root() / "gone" / "mixed.wav").string() + ": item is gone"));
  // The third entry shows that the missing file was still what was asked for, not the folder in
  // its place.
  EXPECT_EQ(revealer_->shown(), (std::vector<fs::path>{root() / "folder", root() / "mixed" / "mixed.wav",
                                                       root() / "gone" / "mixed.wav"}));
}

TEST_F(LibraryCommandsTest, RecoverAndClearTracksAnswerTheirJsonForms) {
  add("r", RecordingStatus::recovering);
  // 44 bytes of header and 32000 of audio: 16000 two-byte samples, which is the 1000 ms expected
  // below at 16000 samples a second.
  write_file(root() / "r" / "mic.wav", 44 + 32000);
  auto saved = call("recordings_recover", {{"id", "r"}, {"save", true}});
  ASSERT_TRUE(saved) << saved.error().dump();
  // The row is read after the call, so the answer must match what was stored, not just what the
  // command computed.
  EXPECT_EQ(*saved, json::write(*row("r")));
  EXPECT_EQ(saved->at("status"), "ready");
  EXPECT_EQ(saved->at("durationMs"), 1000);
  EXPECT_EQ(call("recordings_clear_tracks", json::Value::object()).value(),
            json::Value::parse(R"({"recordings":0,"freedBytes":0})"));
}

TEST_F(LibraryCommandsTest, PermissionCommands) {
  EXPECT_EQ(call("permission_request", {{"kind", "system_audio"}}).value(), "granted");
  EXPECT_EQ(call("permission_request", {{"kind", "microphone"}}).value(), "granted");
  EXPECT_EQ(call("permission_open_settings", {{"kind", "system_audio"}}).error(),
            error("audio.unsupported.not_implemented", "当前环境不支持该功能:NotImplemented"));
  // An unknown kind is rejected with plain text, not with the code and message object the other
  // failures carry.
  EXPECT_TRUE(call("permission_request", {{"kind", "camera"}}).error().is_string());
}

}  // namespace
}  // namespace mavren::app
