// Upload tasks: enqueue, claim, update and requeue rules on a real database file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/store.h"
#include "store/testing.h"

namespace mavren::store {
namespace {

// Each test starts with a new database holding one recording without an owner, "r", and no upload
// task.
class UploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path() / "mavren.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    ASSERT_TRUE(store_->insert_recording({"r", "", "mic", "/r", 1}, std::nullopt));
  }

  // The task of recording "r".
  UploadTask task() {
    auto tasks = store_->list_uploads();
    EXPECT_TRUE(tasks);
    for (const auto& t : tasks.value()) {
      if (t.recording_id == "r") return t;
    }
    // Records the failure and goes on with a default task, since ASSERT macros cannot be used in a
    // function that returns a value.
    ADD_FAILURE() << "no task for r";
    return {};
  }

  // Puts the task of "r" into `state` with 3 attempts, a remote id and an error text, at time 10.
  void set_state(UploadState state) {
    // Makes sure that the row exists, as update_upload refuses a missing task. What enqueueing
    // does to an existing task does not matter, because the next call overwrites it.
    ASSERT_TRUE(store_->enqueue_upload("r", 1));
    ASSERT_TRUE(store_->update_upload("r", {state, 0.5, "remote", "oops", 0, 10}));
    // update_upload can only add to attempts, so the fixed value 3 is written through a second
    // connection. It changes every task in the table; the tests using this helper have just one.
    testing::RawDb(dir_.path() / "mavren.db").exec("UPDATE upload_task SET attempts = 3");
  }

  // Declared before store_, so it is destroyed after it: the fixture lets go of the store before
  // the folder goes.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(UploadsTest, EnqueueCreatesOrRevivesOnlyFinishedTasks) {
  ASSERT_TRUE(store_->enqueue_upload("r", 7));
  EXPECT_EQ(task(), (UploadTask{"r", UploadState::pending, 0, std::nullopt, 0, std::nullopt, 7}));

  struct Case {
    UploadState before;
    bool revived;
  };
  const Case cases[] = {{UploadState::failed, true},      {UploadState::cancelled, true},
                        {UploadState::pending, false},    {UploadState::uploading, false},
                        {UploadState::processing, false}, {UploadState::done, false}};
  // All cases share one row; set_state puts back every field that the comparison looks at.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.before)));
    set_state(c.before);
    ASSERT_TRUE(store_->enqueue_upload("r", 99));
    // Revival resets progress, error and time, but the remote id and the 3 attempts survive.
    UploadTask revived{"r", UploadState::pending, 0, "remote", 3, std::nullopt, 99};
    UploadTask untouched{"r", c.before, 0.5, "remote", 3, "oops", 10};
    EXPECT_EQ(task(), c.revived ? revived : untouched);
  }
}

TEST_F(UploadsTest, ClaimTakesOnlyPendingVisibleTasksAndHandsOverOwnership) {
  ASSERT_TRUE(store_->insert_recording({"bobs", "", "mic", "/b", 1}, "bob"));
  ASSERT_TRUE(store_->enqueue_upload("bobs", 1));
  EXPECT_FALSE(store_->claim_upload("bobs", "alice", 5).value());
  EXPECT_FALSE(store_->claim_upload("missing", "alice", 5).value());
  // The refused claim must not have made bob's recording visible to alice.
  auto bobs = store_->get_recording_for_owner("bobs", "alice");
  EXPECT_FALSE(bobs.value().has_value());

  // Two claimants race for one ownerless task: exactly one wins, and the recording becomes theirs.
  ASSERT_TRUE(store_->enqueue_upload("r", 1));
  // Both threads may touch the counter, so it is atomic. The winner string needs no lock as long
  // as one claim succeeds: one thread writes it, and it is read after the joins.
  std::atomic<int> wins{0};
  std::string winner;
  std::vector<std::thread> threads;
  for (const char* user : {"alice", "carol"}) {
    threads.emplace_back([&, user] {
      if (store_->claim_upload("r", user, 5).value()) {
        ++wins;
        winner = user;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  // One attempt, not two: the losing claim leaves the count alone.
  EXPECT_EQ(task().attempts, 1u);
  EXPECT_EQ(task().state, UploadState::uploading);
  EXPECT_TRUE(store_->ensure_recording_owned("r", winner));
  // Once claimed, the recording no longer passes as one that a caller without a user may have.
  EXPECT_FALSE(store_->ensure_recording_owned("r", std::nullopt));
}

TEST_F(UploadsTest, UpdateKeepsOrClearsOptionalFields) {
  // No task has been enqueued yet, and an update does not create one.
  EXPECT_EQ(store_->update_upload("r", {UploadState::done, 1, std::nullopt, std::nullopt, 0, 5}).error(),
            StoreError::NotFound("r"));
  ASSERT_TRUE(store_->enqueue_upload("r", 1));
  ASSERT_TRUE(store_->update_upload("r", {UploadState::uploading, 0.25, "f1", "slow", 1, 20}));
  EXPECT_EQ(task(), (UploadTask{"r", UploadState::uploading, 0.25, "f1", 1, "slow", 20}));
  // The two nulls act differently: "f1" stays and "slow" is cleared. The increment of 0 leaves
  // attempts at 1.
  ASSERT_TRUE(store_->update_upload("r", {UploadState::processing, 1, std::nullopt, std::nullopt, 0, 30}));
  EXPECT_EQ(task(), (UploadTask{"r", UploadState::processing, 1, "f1", 1, std::nullopt, 30}));
}

TEST_F(UploadsTest, RequeueIsACompareAndSetOnStateAndAttempts) {
  EXPECT_FALSE(store_->requeue_upload("r", UploadState::failed, 0, 5).value());  // no task
  set_state(UploadState::failed);
  // First the state is wrong, then the attempts. The time still being 10 afterwards shows that
  // neither call wrote to the row.
  EXPECT_FALSE(store_->requeue_upload("r", UploadState::uploading, 3, 50).value());
  EXPECT_FALSE(store_->requeue_upload("r", UploadState::failed, 2, 50).value());
  EXPECT_EQ(task().updated_at, 10);
  EXPECT_TRUE(store_->requeue_upload("r", UploadState::failed, 3, 50).value());
  EXPECT_EQ(task(), (UploadTask{"r", UploadState::pending, 0, "remote", 3, std::nullopt, 50}));
  // The same call fails the second time, because the task is now pending.
  EXPECT_FALSE(store_->requeue_upload("r", UploadState::failed, 3, 60).value());
}

TEST_F(UploadsTest, ListsNewestChangeFirstAndReadsUnknownStatesAsPending) {
  ASSERT_TRUE(store_->insert_recording({"s", "", "mic", "/s", 1}, std::nullopt));
  ASSERT_TRUE(store_->enqueue_upload("r", 100));
  ASSERT_TRUE(store_->enqueue_upload("s", 200));
  auto tasks = store_->list_uploads();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].recording_id, "s");

  testing::RawDb raw(dir_.path() / "mavren.db");
  raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE upload_task SET state = 'paused', attempts = 4294967297");
  auto changed = store_->list_uploads();
  ASSERT_TRUE(changed);
  for (const auto& t : *changed) {
    EXPECT_EQ(t.state, UploadState::pending);
    EXPECT_EQ(t.attempts, 1u);  // the low 32 bits
  }
}

}  // namespace
}  // namespace mavren::store
