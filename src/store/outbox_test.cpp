// The outbox: due order per object, back-off, failure states, and pushes mirrored onto the replica.
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing.h"

namespace mavren::store {
namespace {

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path() / "replica.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }

  // Goes through `outbox_enqueue`, so these tests need no replica row for the target. A failed
  // enqueue is recorded and gives 0.
  int64_t push(const std::string& target, int64_t now, const std::string& op = "rename") {
    auto seq = store_->outbox_enqueue("note", target, op, json::parse(R"({"title":"x"})").value(), now);
    EXPECT_TRUE(seq);
    return seq.value_or(0);
  }

  // No entry due and a failed call both give nullopt, but the failed call is also recorded as a
  // test failure.
  std::optional<int64_t> due(int64_t now) {
    auto entry = store_->outbox_next_due(now);
    EXPECT_TRUE(entry);
    return entry && *entry ? std::optional<int64_t>((*entry)->seq) : std::nullopt;
  }

  // Searches the full list, so it also finds entries that are failed or not yet due.
  OutboxEntry entry(int64_t seq) {
    auto all = store_->outbox_list();
    EXPECT_TRUE(all);
    for (const auto& e : *all) {
      if (e.seq == seq) return e;
    }
    ADD_FAILURE() << "no entry " << seq;
    return {};
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(OutboxTest, EmptyOutbox) {
  EXPECT_EQ(due(100), std::nullopt);
  EXPECT_EQ(store_->outbox_count().value(), 0u);
  EXPECT_TRUE(store_->outbox_list().value().empty());
  EXPECT_TRUE(store_->outbox_list_failed().value().empty());
}

TEST_F(OutboxTest, EachObjectReplaysInPushOrderAndNeverOvertakes) {
  int64_t a1 = push("a", 100);
  int64_t a2 = push("a", 100);
  int64_t b1 = push("b", 100);
  EXPECT_EQ(due(99), std::nullopt);
  EXPECT_EQ(due(100), a1);  // due exactly at next_attempt_at

  // a1 backs off: a2 waits behind it although a2 itself is due; b1 goes meanwhile.
  ASSERT_TRUE(store_->outbox_record_attempt(a1, "offline", 100));
  // The failure at 100 was a1's first, so its next try is at 100 + 2 = 102. At 101 b1 is the only
  // entry that may go.
  EXPECT_EQ(due(101), b1);
  ASSERT_TRUE(store_->outbox_delete(b1));
  EXPECT_EQ(due(101), std::nullopt);
  EXPECT_EQ(due(102), a1);

  // A failed a1 holds a2 back until it is revived or removed.
  ASSERT_TRUE(store_->outbox_mark_failed(a1, "gave up"));
  EXPECT_EQ(due(1000), std::nullopt);
  EXPECT_EQ(store_->outbox_list_failed().value().size(), 1u);
  // Taking a1 removes the row that stood before a2, which makes a2 the first entry of its object.
  ASSERT_TRUE(store_->outbox_take(a1).value().has_value());
  EXPECT_EQ(due(1000), a2);
  EXPECT_EQ(store_->outbox_count().value(), 1u);
}

TEST_F(OutboxTest, BackOffDoublesFromTwoSecondsUpToTenMinutes) {
  // 8 attempts give 2 << 8 = 512, the last value below the cap; 9 would give 1024 and are held at
  // 600. The largest uint32 checks that the shift itself is bounded.
  const std::pair<uint32_t, int64_t> table[] = {{0, 2},   {1, 4},   {2, 8},   {8, 512},
                                                {9, 600}, {40, 600}, {4294967295u, 600}};
  for (auto [attempts, delay] : table) EXPECT_EQ(outbox_backoff_seconds(attempts), delay) << attempts;

  // The walk of one entry: two failed tries, given up, revived.
  int64_t seq = push("n", 1000);
  // No attempts yet, so the delay is 2 seconds: 1003 + 2 = 1005. The next failure finds one
  // attempt and waits 4: 1006 + 4 = 1010.
  ASSERT_TRUE(store_->outbox_record_attempt(seq, "e1", 1003));
  EXPECT_EQ(entry(seq).next_attempt_at, 1005);
  EXPECT_EQ(entry(seq).attempts, 1u);
  ASSERT_TRUE(store_->outbox_record_attempt(seq, "e2", 1006));
  EXPECT_EQ(entry(seq).next_attempt_at, 1010);
  ASSERT_TRUE(store_->outbox_mark_failed(seq, "final"));
  ASSERT_TRUE(store_->outbox_record_attempt(seq, "late", 1011));  // a failed entry stays failed
  OutboxEntry failed = entry(seq);
  EXPECT_EQ(failed.state, OutboxState::failed);
  EXPECT_EQ(failed.attempts, 3u);
  EXPECT_EQ(failed.last_error, "late");
  // Two attempts were on record before the late failure, hence 8 seconds.
  EXPECT_EQ(failed.next_attempt_at, 1011 + 8);
  ASSERT_TRUE(store_->outbox_retry_failed(seq, 1100));
  OutboxEntry revived = entry(seq);
  EXPECT_EQ(revived.state, OutboxState::pending);
  EXPECT_EQ(revived.attempts, 0u);
  EXPECT_EQ(revived.last_error, std::nullopt);
  EXPECT_EQ(revived.next_attempt_at, 1100);
  ASSERT_TRUE(store_->outbox_retry_failed(seq, 2000));  // pending: unchanged
  EXPECT_EQ(entry(seq).next_attempt_at, 1100);

  // Sets the count directly rather than recording eight failures; the next delay is then 512, so
  // 5000 becomes 5512.
  testing::RawDb(dir_.path() / "replica.db").exec("UPDATE outbox SET attempts = 8");
  ASSERT_TRUE(store_->outbox_record_attempt(seq, "e", 5000));
  EXPECT_EQ(entry(seq).next_attempt_at, 5512);
}

TEST_F(OutboxTest, MissingEntries) {
  // Recording a failure or giving up needs an existing entry and reports a missing one. The three
  // calls after the loop accept a missing seq as nothing to do.
  for (auto result : {store_->outbox_record_attempt(42, "e", 1), store_->outbox_mark_failed(42, "e")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "找不到记录:outbox/42");
  }
  EXPECT_TRUE(store_->outbox_retry_failed(42, 1));
  EXPECT_TRUE(store_->outbox_delete(42));
  EXPECT_EQ(store_->outbox_take(42).value(), std::nullopt);

  // The newest seq is never handed out again.
  int64_t first = push("a", 1);
  // Deleting the newest row is the critical case: a plain SQLite rowid would be reused once the
  // highest row is gone, and a caller still holding the old seq would then reach a different
  // entry.
  ASSERT_TRUE(store_->outbox_delete(first));
  EXPECT_GT(push("a", 1), first);
}

TEST_F(OutboxTest, StoredRowsReadLeniently) {
  int64_t seq = push("a", 1);
  testing::RawDb raw(dir_.path() / "replica.db");
  raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE outbox SET payload = 'nope', state = 'stuck'");
  OutboxEntry e = entry(seq);
  EXPECT_TRUE(e.payload.is_null());
  EXPECT_EQ(e.state, OutboxState::pending);
  EXPECT_EQ(json::dump(json::write(e)),
            R"({"seq":)" + std::to_string(seq) +
                R"(,"kind":"note","targetId":"a","op":"rename","payload":null,"state":"pending","attempts":0,)"
                R"("lastError":null,"createdAt":1,"nextAttemptAt":1})");
  // The leniency ends at the numbers: text in attempts makes the whole listing fail instead of
  // being read as 0.
  raw.exec("UPDATE outbox SET attempts = 'many'");
  auto listed = store_->outbox_list();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), StoreError::Kind::Database);
}

TEST_F(OutboxTest, PushAndDiscardMirrorOntoTheReplicaInOneTransaction) {
  ASSERT_TRUE(store_->replica_upsert({"note", "n", "p1", "Old", json::Value(), std::nullopt}, 1));
  auto payload = [](const char* text) { return json::parse(text).value(); };
  // Pushes that carry a usable string must show up on the replica row at once, before anything is
  // replayed.
  ASSERT_TRUE(store_->outbox_push("note", "n", "rename", payload(R"({"title":"New"})"), 2));
  ASSERT_TRUE(store_->outbox_push("note", "n", "rename", payload(R"({"title":5})"), 2));  // not a string: no mirror
  ASSERT_TRUE(store_->outbox_push("note", "n", "move", payload(R"({"parentId":"p2"})"), 2));
  auto row = store_->replica_get("note", "n").value().value();
  EXPECT_EQ(row.item.title, "New");
  EXPECT_EQ(row.item.parent_id, "p2");
  // A move without a parentId means no parent, so the p2 set above is cleared.
  ASSERT_TRUE(store_->outbox_push("note", "n", "move", payload("{}"), 2));
  EXPECT_EQ(store_->replica_get("note", "n").value()->item.parent_id, std::nullopt);

  auto del = store_->outbox_push("note", "n", "delete", json::Value(), 2);
  ASSERT_TRUE(del);
  EXPECT_TRUE(store_->replica_get("note", "n").value()->locally_deleted);
  auto discarded = store_->outbox_discard(*del);
  ASSERT_TRUE(discarded && *discarded);
  EXPECT_EQ((*discarded)->op, "delete");
  // Discarding the queued delete makes the row visible again.
  EXPECT_FALSE(store_->replica_get("note", "n").value()->locally_deleted);
  // Two renames and two moves are still queued; only the delete was discarded.
  EXPECT_EQ(store_->outbox_count().value(), 4u);

  // When the mirror fails, the entry is not left behind either.
  testing::RawDb(dir_.path() / "replica.db")
      .exec("CREATE TRIGGER refuse BEFORE UPDATE ON replica BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The outbox insert runs before the mirror, so the new entry already exists when the trigger
  // refuses the replica update. The count staying at 4 shows that the insert was rolled back.
  auto refused = store_->outbox_push("note", "n", "delete", json::Value(), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(store_->outbox_count().value(), 4u);
}

}  // namespace
}  // namespace mavren::store
