// Settings and upload-queue commands over a real database file, with a scripted session source.
#include "app/storage/commands.h"

#include <gtest/gtest.h>

#include "app/testing.h"
#include "store/testing.h"

namespace mavren::app {
namespace {

using store::UploadState;
using store::UploadTask;

// For literals known to be valid JSON; the result is not checked before value().
json::Value parse(const char* text) { return json::parse(text).value(); }

// One store on a fresh database file and three session sources. Handing a different source to a
// handler acts out a change of account over the same data.
class StoreCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir_.path() / "mavren.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }

  // An owner of nullopt makes the recording ownerless. Queued tasks are stamped with time 1, so
  // any later stamp sorts ahead of them.
  void recording(const std::string& id, store::UserId owner, bool queued = true) {
    ASSERT_TRUE(store_->insert_recording({id, "", "mic", "/r/" + id, 1}, owner));
    if (queued) {
      ASSERT_TRUE(store_->enqueue_upload(id, 1));
    }
  }

  // Reads the list without an owner filter, so a test can look at a task whoever is signed in.
  // ADD_FAILURE stands in for ASSERT, which can't be used in a function that returns a value.
  UploadTask task(const std::string& id) {
    auto tasks = store_->list_uploads();
    EXPECT_TRUE(tasks);
    for (const auto& t : tasks.value()) {
      if (t.recording_id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  // Moves on only when a test advances it, which lets updated_at be compared exactly.
  ManualClock clock_;
  NobodySignedIn nobody_;
  // The user, then the one session id that this source accepts.
  testing::ScriptedSession alice_{"alice", "s-alice"};
  testing::ScriptedSession bob_{"bob", "s-bob"};
};

// Covers both sides of the length limit (64 and 65 bytes), a capital, a space, a slash and a
// two-byte UTF-8 letter. A leading dot and a key without a dot are both allowed.
TEST_F(StoreCommandsTest, SettingKeyRule) {
  const std::pair<std::string, bool> keys[] = {
      {"", false},          {std::string(65, 'a'), false}, {std::string(64, 'a'), true}, {"app.Close", false},
      {"app close", false}, {"app/close", false},          {"caf\xc3\xa9", false},       {".lead", true},
      {"nodot", true},      {"a-b_c.9", true},
  };
  for (const auto& [key, valid] : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(valid_setting_key(key), valid);
    auto set = settings_set(*store_, key, parse("1"));
    auto got = settings_get(*store_, key);
    EXPECT_EQ(set.has_value(), valid);
    EXPECT_EQ(got.has_value(), valid);
    if (!valid) {
      EXPECT_EQ(set.error(), CommandError::make("settings.bad_key", "无效的设置键"));
      EXPECT_EQ(got.error(), CommandError::make("settings.bad_key", "无效的设置键"));
      // Asks the store directly, since settings_get refuses the key and could not show whether a
      // row was written.
      EXPECT_EQ(store_->get_setting_text(key).value(), std::nullopt);
    }
  }
}

TEST_F(StoreCommandsTest, SettingsRoundTripAnyJson) {
  EXPECT_EQ(settings_get(*store_, "never.written").value(), json::Value());
  ASSERT_TRUE(settings_set(*store_, "page.prefs", parse(R"({"b":[2,1],"a":null})")));
  // Members come back sorted by name, while the array keeps its order.
  EXPECT_EQ(json::dump(settings_get(*store_, "page.prefs").value()), R"({"a":null,"b":[2,1]})");
  ASSERT_TRUE(settings_set(*store_, "app.close-to-tray", json::Value()));
  // Storing null writes a row with the text "null"; through settings_get it looks the same as a
  // key that was never written.
  EXPECT_EQ(store_->get_setting_text("app.close-to-tray").value(), "null");
  EXPECT_EQ(settings_get(*store_, "app.close-to-tray").value(), json::Value());

  // Raw text goes in without a JSON check, so the damage shows only when the value is read.
  ASSERT_TRUE(store_->upsert_setting("broken", "{not json"));
  auto broken = settings_get(*store_, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "store.json");
}

TEST_F(StoreCommandsTest, ListAndEnqueueFollowTheSignedInUser) {
  recording("free", std::nullopt);
  recording("alices", "alice");
  // Moves this task's stamp to 50 while the other keeps 1, which fixes the order expected below:
  // most recent first.
  ASSERT_TRUE(store_->update_upload("free", {UploadState::pending, 0, std::nullopt, std::nullopt, 0, 50}));
  auto ids = [](const std::vector<UploadTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.recording_id);
    return out;
  };
  EXPECT_EQ(ids(upload_list(*store_, nobody_).value()), std::vector<std::string>{"free"});
  // A signed-in user sees ownerless recordings as well as their own.
  EXPECT_EQ(ids(upload_list(*store_, alice_).value()), (std::vector<std::string>{"free", "alices"}));

  recording("fresh", std::nullopt, false);
  ASSERT_TRUE(upload_enqueue(*store_, nobody_, clock_, "fresh"));
  EXPECT_EQ(task("fresh").updated_at, clock_.wall_ms());
  // Another account's recording and one that doesn't exist give the same error, differing only in
  // the id.
  for (const char* id : {"alices", "missing"}) {
    auto refused = upload_enqueue(*store_, bob_, clock_, id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError::make("store.not_found", std::string("找不到记录:") + id));
  }
}

// Follows one task through refused and competing claims. With nobody signed in, the answer is
// offline.no_user; a signed-in user with an outdated session gets offline.stale_session.
TEST_F(StoreCommandsTest, ClaimBetweenTwoSessions) {
  recording("r", std::nullopt);
  EXPECT_EQ(upload_claim(*store_, nobody_, clock_, "r", "s-alice").error(),
            CommandError::make("offline.no_user", "尚未登录,离线副本不可用"));
  EXPECT_EQ(upload_claim(*store_, alice_, clock_, "r", "s-old").error(),
            CommandError::make("offline.stale_session", "离线会话已切换"));
  // Neither refusal may have touched the task.
  EXPECT_EQ(task("r").state, UploadState::pending);

  // Claiming an ownerless recording also gives it to the claimer, which the two ownership checks
  // below confirm.
  EXPECT_TRUE(upload_claim(*store_, alice_, clock_, "r", "s-alice").value());
  EXPECT_FALSE(upload_claim(*store_, bob_, clock_, "r", "s-bob").value());
  // Even the owner can't claim twice, because the task has left the pending state; the attempt
  // count therefore stays at 1.
  EXPECT_FALSE(upload_claim(*store_, alice_, clock_, "r", "s-alice").value());
  EXPECT_EQ(task("r").attempts, 1u);
  EXPECT_TRUE(store_->ensure_recording_owned("r", "alice"));
  EXPECT_FALSE(store_->ensure_recording_owned("r", "bob"));
  // A missing recording is an ordinary false here, not an error.
  EXPECT_FALSE(upload_claim(*store_, bob_, clock_, "missing", "s-bob").value());
}

TEST_F(StoreCommandsTest, UpdateAppliesThePatch) {
  recording("r", std::nullopt);
  // Gives the patches something to keep or clear: a remote file id and an old error.
  ASSERT_TRUE(store_->update_upload("r", {UploadState::uploading, 0, "f1", "old", 0, 1}));
  struct Case {
    const char* patch;
    UploadTask after;  // updated_at filled in below
  };
  // The rows build on each other. A patch without remoteFileId keeps "f1", but one without
  // lastError clears "old". The second row raises attempts from 0 to 1, and the third, without
  // countAttempt, leaves it at 1.
  const Case cases[] = {
      {R"({"state":"uploading","progress":1.7})", {"r", UploadState::uploading, 1, "f1", 0, std::nullopt, 0}},
      {R"({"state":"failed","progress":-0.2,"lastError":"net","countAttempt":true})",
       {"r", UploadState::failed, 0, "f1", 1, "net", 0}},
      {R"({"state":"done","progress":1,"remoteFileId":"f2","lastError":null})",
       {"r", UploadState::done, 1, "f2", 1, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // Each row gets a stamp of its own, so an update that failed to write updated_at would be
    // noticed.
    clock_.advance(std::chrono::seconds(1));
    auto patch = json::read<store::UploadPatch>(parse(c.patch));
    ASSERT_TRUE(patch) << patch.error().message;
    ASSERT_TRUE(upload_update(*store_, alice_, clock_, "r", *patch, "s-alice"));
    UploadTask expected = c.after;
    expected.updated_at = clock_.wall_ms();
    EXPECT_EQ(task("r"), expected);
  }

  store::UploadPatch patch{UploadState::pending, 0, std::nullopt, std::nullopt, false};
  recording("bobs", "bob");
  recording("untasked", std::nullopt, false);
  // Without a session, nobody signed in: ownerless recordings only.
  EXPECT_TRUE(upload_update(*store_, nobody_, clock_, "r", patch, std::nullopt));
  EXPECT_EQ(upload_update(*store_, nobody_, clock_, "bobs", patch, std::nullopt).error().code, "store.not_found");
  // The recording exists and alice may use it, but it has no task, so this error comes from the
  // update itself and not from the ownership check.
  EXPECT_EQ(upload_update(*store_, alice_, clock_, "untasked", patch, std::nullopt).error(),
            CommandError::make("store.not_found", "找不到记录:untasked"));
  // The same recording could be changed without a session above; naming a session makes a
  // signed-in user necessary.
  EXPECT_EQ(upload_update(*store_, nobody_, clock_, "r", patch, "s-alice").error().code, "offline.no_user");
}

TEST_F(StoreCommandsTest, RequeueGuards) {
  recording("r", std::nullopt);
  ASSERT_TRUE(upload_claim(*store_, alice_, clock_, "r", "s-alice").value());
  // The claim raised the count to 1, so the stale 0 doesn't match.
  EXPECT_FALSE(upload_requeue(*store_, alice_, clock_, "r", "s-alice", UploadState::uploading, 0).value());
  // Here the count matches but the state doesn't: the task is uploading, not failed.
  EXPECT_FALSE(upload_requeue(*store_, alice_, clock_, "r", "s-alice", UploadState::failed, 1).value());
  EXPECT_EQ(task("r").state, UploadState::uploading);
  EXPECT_TRUE(upload_requeue(*store_, alice_, clock_, "r", "s-alice", UploadState::uploading, 1).value());
  // Repeating the successful request does nothing, as the task is pending by now.
  EXPECT_FALSE(upload_requeue(*store_, alice_, clock_, "r", "s-alice", UploadState::uploading, 1).value());
  EXPECT_EQ(task("r").state, UploadState::pending);

  ASSERT_TRUE(store_->update_upload("r", {UploadState::done, 1, std::nullopt, std::nullopt, 0, 5}));
  // The named state is the real one, yet a finished task still isn't requeued.
  EXPECT_FALSE(upload_requeue(*store_, alice_, clock_, "r", "s-alice", UploadState::done, 1).value());
  EXPECT_EQ(task("r").state, UploadState::done);
  // The claim made the recording alice's, so bob gets store.not_found although "done" alone would
  // have given false.
  EXPECT_EQ(upload_requeue(*store_, bob_, clock_, "r", "s-bob", UploadState::done, 1).error().code,
            "store.not_found");
  // The session is checked first of all, ahead of the owner and the state.
  EXPECT_EQ(upload_requeue(*store_, alice_, clock_, "r", "s-bob", UploadState::done, 1).error().code,
            "offline.stale_session");
}

TEST(StoreJsonForms, UploadRecords) {
  // Absent optional values are written as null, not left out.
  EXPECT_EQ(json::dump(json::write(UploadTask{"r", UploadState::processing, 0.5, std::nullopt, 2, "e", 7})),
            R"({"recordingId":"r","state":"processing","progress":0.5,"remoteFileId":null,"attempts":2,)"
            R"("lastError":"e","updatedAt":7})");
  struct Case {
    const char* text;
    bool reads;
  };
  // State and progress are required, state names are case-sensitive, numbers in quotes are
  // refused, and so is a member given twice. An array is read by position: state, progress,
  // remoteFileId, lastError, countAttempt.
  const Case cases[] = {
      {R"({"state":"pending","progress":0})", true},
      {R"({"state":"Pending","progress":0})", false},
      {R"({"state":"pending"})", false},
      {R"({"state":"pending","progress":"0"})", false},
      {R"({"state":"pending","progress":0,"progress":1})", false},
      {R"({"state":"pending","progress":0,"countAttempt":"yes"})", false},
      {R"(["failed",0.5,"f",null,true])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::read<store::UploadPatch>(parse(c.text)).has_value(), c.reads) << c.text;
  }
  EXPECT_EQ(json::read<UploadState>(parse(R"("cancelled")")).value(), UploadState::cancelled);
}

}  // namespace
}  // namespace mavren::app
