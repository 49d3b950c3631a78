// The outbox commands on a real replica store and a manual clock: FIFO per object, back-off, failure, retry
// of the failed, discard, the local mirror of pushes, and the guards across a switch of user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/offline/commands.h"
#include "app/testing.h"

namespace mavren::app {
namespace {

// Exercises the outbox through named commands with JSON arguments, so argument checks, guards and
// stored state are tested together. A test queues entries with push, asks outbox_next_due what may
// go out, settles that entry by complete, retry, fail or discard, and reads the result back
// through the list, count and cache commands. The fixture opens alice's replica and keeps the
// session string that outbox_next_due, outbox_complete, outbox_retry and outbox_fail must be
// given. Time matters only through clock_, so a held-back entry stays held until a test advances
// it.
class OutboxCommandsTest : public testing::OfflineFixture {
 protected:
  OutboxCommandsTest() {
    fake_index = std::make_shared<testing::RecordingIndex>();
    session_ = open("alice");
  }

  // Yields the new entry's seq, or -1 when the answer is not an integer, so get is never tried on
  // the wrong type. No session is passed: a push goes to whichever user is open.
  int64_t push(const std::string& target, const std::string& op = "rename", json::Value payload = json::Value::object(),
               const std::string& kind = "doc") {
    auto seq =
        ok("outbox_push", json::object({{"kind", kind}, {"targetId", target}, {"op", op}, {"payload", payload}}));
    return seq.is_number_integer() ? seq.get<int64_t>() : -1;
  }
  // The seq of the due entry, or 0 when none is due.
  int64_t due() {
    // Asking does not take the entry out: until it is settled, a second call returns the same seq.
    auto entry = ok("outbox_next_due", json::object({{"session", session_}}));
    return entry.is_null() ? 0 : entry["seq"].get<int64_t>();
  }
  // The error key is left out entirely when none is given, which is the form outbox_complete is
  // called with.
  json::Value with_session(int64_t seq, std::optional<std::string> error = std::nullopt) {
    auto args = json::object({{"session", session_}, {"seq", seq}});
    if (error) args["error"] = *error;
    return args;
  }
  // The mirror tests need such a row first, because a push changes an existing row but never
  // creates one.
  void upsert_row(const std::string& id, json::Value parent = nullptr) {
    ok("cache_upsert", json::object({{"items", json::Value::array({json::object({{"kind", "doc"},
                                                                                 {"id", id},
                                                                                 {"title", "orig"},
                                                                                 {"payload", json::Value::object()},
                                                                                 {"parentId", parent}})})}}));
  }
  // Gives null when the replica holds no such row.
  json::Value row(const std::string& id) { return ok("cache_get", json::object({{"kind", "doc"}, {"id", id}})); }

  // Read afresh by due and with_session on each call, so reassigning it after a switch of user
  // redirects both helpers.
  std::string session_;
};

TEST_F(OutboxCommandsTest, EntriesOfOneObjectGoOutInOrderAndOthersGoAhead) {
  const int64_t a1 = push("a");
  const int64_t a2 = push("a");
  const int64_t b1 = push("b");
  EXPECT_LT(a1, a2);
  EXPECT_EQ(due(), a1);
  const auto entry = ok("outbox_next_due", json::object({{"session", session_}}));
  // Comparing the whole object also pins the set of fields. The clock has not moved since the
  // push, so createdAt and nextAttemptAt both equal the current second: a new entry is due at
  // once.
  EXPECT_EQ(entry, json::object({{"seq", a1},
                                 {"kind", "doc"},
                                 {"targetId", "a"},
                                 {"op", "rename"},
                                 {"payload", json::Value::object()},
                                 {"state", "pending"},
                                 {"attempts", 0},
                                 {"lastError", nullptr},
                                 {"createdAt", state_->now_seconds()},
                                 {"nextAttemptAt", state_->now_seconds()}}));
  EXPECT_EQ(ok("outbox_complete", with_session(a1)), json::Value(nullptr));
  EXPECT_EQ(due(), a2);

  // A retry holds back its object for the back-off; the other object goes ahead.
  EXPECT_EQ(ok("outbox_retry", with_session(a2, "503")), json::Value(nullptr));
  EXPECT_EQ(due(), b1);
  ok("outbox_complete", with_session(b1));
  EXPECT_EQ(due(), 0);
  // The first back-off is two seconds. After one second nothing is due; at exactly two the entry
  // is, so the due time itself counts as due.
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(due(), 0);
  clock_->advance(std::chrono::seconds(1));
  const auto again = ok("outbox_next_due", json::object({{"session", session_}}));
  EXPECT_EQ(again["seq"], a2);
  EXPECT_EQ(again["attempts"], 1);
  EXPECT_EQ(again["lastError"], "503");

  // A later push gets a larger seq than any before, completed ones included.
  EXPECT_GT(push("c"), b1);
}

TEST_F(OutboxCommandsTest, BackOffDoublesFromTwoSecondsUpTo600) {
  const int64_t seq = push("a");
  struct Step {
    uint32_t attempts_before;
    int64_t delay;
  };
  // The delay is 2 to the power of attempts + 1, capped at 600: 0 gives 2, 8 gives 512, and 9
  // would give 1024 but is cut to 600. With 40 the power no longer fits in 32 bits, so that step
  // also guards against overflow.
  const std::vector<Step> steps = {{0, 2}, {1, 4}, {8, 512}, {9, 600}, {40, 600}};
  for (const auto& step : steps) {
    // Writes the attempt count straight into the table instead of retrying up to 40 times. The
    // temporary RawDb ends with this statement, before outbox_retry runs.
    store::testing::RawDb(user_dir("alice") / "replica.db")
        .exec("UPDATE outbox SET attempts=" + std::to_string(step.attempts_before) +
              " WHERE seq=" + std::to_string(seq));
    // The clock stands still, so from the second step on the entry is retried while still held
    // back. That is accepted, and the new delay counts from now, not from the earlier due time.
    ok("outbox_retry", with_session(seq, "later"));
    const auto entry = ok("outbox_list")[0];
    EXPECT_EQ(entry["nextAttemptAt"].get<int64_t>() - state_->now_seconds(), step.delay) << step.attempts_before;
    EXPECT_EQ(entry["attempts"].get<uint32_t>(), step.attempts_before + 1);
  }
}

TEST_F(OutboxCommandsTest, FailedEntriesHoldTheirObjectUntilRetriedOrDiscarded) {
  const int64_t a1 = push("a");
  const int64_t a2 = push("a");
  const int64_t b1 = push("b");
  EXPECT_EQ(ok("outbox_fail", with_session(a1, "gone")), json::Value(nullptr));
  // a2 is pending and older than b1, yet it is passed over because the failed a1 stands ahead of
  // it on the same object.
  EXPECT_EQ(due(), b1);
  ok("outbox_complete", with_session(b1));
  EXPECT_EQ(due(), 0);
  // The count includes failed entries: a1 failed plus a2 pending.
  EXPECT_EQ(ok("outbox_count"), json::Value(2));
  const auto failed = ok("outbox_list_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["seq"], a1);
  EXPECT_EQ(failed[0]["state"], "failed");
  EXPECT_EQ(failed[0]["lastError"], "gone");

  // A retry of a failed entry keeps it failed.
  ok("outbox_retry", with_session(a1, "still gone"));
  EXPECT_EQ(ok("outbox_list_failed").size(), 1u);

  // Moves the current second away from the push time, so the nextAttemptAt check below proves that
  // outbox_retry_failed writes a new time.
  clock_->advance(std::chrono::seconds(3));
  EXPECT_EQ(ok("outbox_retry_failed", json::object({{"seq", a1}})), json::Value(nullptr));
  const auto revived = ok("outbox_next_due", json::object({{"session", session_}}));
  EXPECT_EQ(revived["seq"], a1);
  EXPECT_EQ(revived["attempts"], 0);
  EXPECT_EQ(revived["lastError"], nullptr);
  EXPECT_EQ(revived["nextAttemptAt"], state_->now_seconds());
  // Retrying a pending entry changes nothing.
  EXPECT_EQ(ok("outbox_retry_failed", json::object({{"seq", a1}})), json::Value(nullptr));
  EXPECT_EQ(ok("outbox_list")[0], revived);

  ok("outbox_fail", with_session(a1, "again"));
  EXPECT_EQ(ok("outbox_discard", json::object({{"seq", a1}})), json::Value(nullptr));
  // With the failed head gone a2 is due immediately, as it never had a back-off of its own.
  EXPECT_EQ(due(), a2);
  const auto listed = ok("outbox_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["seq"], a2);
}

TEST_F(OutboxCommandsTest, MissingSeqsFailOnlyForRetryAndFail) {
  push("a");
  const std::vector<std::pair<std::string, json::Value>> quiet = {
      {"outbox_complete", with_session(999)},
      {"outbox_retry_failed", json::object({{"seq", 999}})},
      {"outbox_discard", json::object({{"seq", 999}})},
  };
  for (const auto& [command, args] : quiet) EXPECT_EQ(ok(command, args), json::Value(nullptr)) << command;
  // Completing or discarding an absent entry leaves the same end state as a present one, whereas
  // retry and fail have an error to record and nowhere to put it.
  EXPECT_EQ(failure("outbox_retry", with_session(999, "x")), "store.not_found 找不到记录:outbox/999");
  EXPECT_EQ(failure("outbox_fail", with_session(999, "x")), "store.not_found 找不到记录:outbox/999");
  EXPECT_EQ(ok("outbox_count"), json::Value(1));
  // A seq beyond the 64-bit range, or a fraction, is refused before anything runs.
  for (const auto& bad : {json::Value(2.5), json::Value(18446744073709551615ull), json::Value("1")}) {
    // The second value is 2^64 - 1, which would turn into -1 if simply cast to a signed 64-bit
    // seq, as 2.5 would turn into 2. The string "1" is not parsed as a number either.
    auto answer = call("outbox_discard", json::object({{"seq", bad}}));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_string());
  }
}

TEST_F(OutboxCommandsTest, PushesMirrorMoveRenameAndDeleteOnTheReplicaRow) {
  upsert_row("d", "p0");
  struct Case {
    std::string op;
    json::Value payload;
    json::Value parent;
    json::Value title;
  };
  // The cases share one row and build on each other, so their order matters. Moves to p1 through
  // p4 sit between the others so that each null parent is a real change. A move without a string
  // parentId clears the parent, while a rename without a string title keeps the old one. The last
  // two ops are not mirrored at all.
  const std::vector<Case> cases = {
      {"move", json::object({{"parentId", "p1"}}), "p1", "orig"},
      {"move", json::object({{"parentId", nullptr}}), nullptr, "orig"},
      {"move", json::object({{"parentId", "p2"}}), "p2", "orig"},
      {"move", json::object({{"parentId", 5}}), nullptr, "orig"},
      {"move", json::object({{"parentId", "p3"}}), "p3", "orig"},
      {"move", json::object({}), nullptr, "orig"},
      {"move", json::object({{"parentId", "p4"}}), "p4", "orig"},
      {"move", json::Value::array({"p5"}), nullptr, "orig"},
      {"rename", json::object({{"title", "新标题"}}), nullptr, "新标题"},
      {"rename", json::object({{"title", 3}}), nullptr, "新标题"},
      {"Rename", json::object({{"title", "case matters"}}), nullptr, "新标题"},
      {"archive", json::object({{"title", "x"}, {"parentId", "x"}}), nullptr, "新标题"},
  };
  for (const auto& c : cases) {
    push("d", c.op, c.payload);
    const auto r = row("d");
    EXPECT_EQ(r["parentId"], c.parent) << c.op << " " << json::dump(c.payload);
    EXPECT_EQ(r["title"], c.title) << c.op << " " << json::dump(c.payload);
    EXPECT_EQ(r["locallyDeleted"], false);
  }
  // Every push was queued, with its payload as given.
  const auto listed = ok("outbox_list");
  ASSERT_EQ(listed.size(), cases.size());
  // Index 9 is the rename with title 3: the mirror ignored it, but the queue keeps it unaltered.
  EXPECT_EQ(listed[9]["payload"], json::object({{"title", 3}}));
  // A push for an object without a row is queued and changes nothing.
  push("ghost", "delete", nullptr);
  EXPECT_EQ(row("ghost"), json::Value(nullptr));
  EXPECT_EQ(ok("outbox_count"), json::Value(cases.size() + 1));
}

TEST_F(OutboxCommandsTest, DiscardUndoesOnlyALocalDeletion) {
  upsert_row("d", "p0");
  upsert_row("e", "p0");
  const int64_t del = push("d", "delete", nullptr);
  // A delete only flags the row, so cache_get still finds it and a discard can bring it back.
  EXPECT_EQ(row("d")["locallyDeleted"], true);
  EXPECT_EQ(ok("cache_list_deleted", json::object({{"kind", "doc"}})).size(), 1u);
  ok("outbox_discard", json::object({{"seq", del}}));
  EXPECT_EQ(row("d")["locallyDeleted"], false);
  EXPECT_EQ(ok("cache_list", json::object({{"kind", "doc"}})).size(), 2u);

  const int64_t ren = push("e", "rename", json::object({{"title", "renamed"}}));
  const int64_t mov = push("e", "move", json::object({{"parentId", "p9"}}));
  ok("outbox_discard", json::object({{"seq", ren}}));
  ok("outbox_discard", json::object({{"seq", mov}}));
  // Discarding drops the queued entry but restores no earlier title or parent; the local change
  // stays.
  EXPECT_EQ(row("e")["title"], "renamed");
  EXPECT_EQ(row("e")["parentId"], "p9");
  EXPECT_EQ(ok("outbox_count"), json::Value(0));
}

TEST_F(OutboxCommandsTest, APushWhoseMirrorFailsQueuesNothing) {
  upsert_row("d");
  // The mirror of a delete is an UPDATE of the flag, so this trigger aborts it. SQLite triggers
  // fire per affected row, so the row for d must exist beforehand.
  store::testing::RawDb(user_dir("alice") / "replica.db")
      .exec("CREATE TRIGGER refuse BEFORE UPDATE ON replica BEGIN SELECT RAISE(ABORT, 'mirror refused'); END");
  EXPECT_EQ(failure("outbox_push",
                    json::object({{"kind", "doc"}, {"targetId", "d"}, {"op", "delete"}, {"payload", nullptr}})),
            "store.db 数据库错误:mirror refused");
  // The entry and its mirror stand or fall together: a queued entry left behind here would make
  // the count 1.
  EXPECT_EQ(ok("outbox_count"), json::Value(0));
}

TEST_F(OutboxCommandsTest, GuardsAfterTheUserSwitches) {
  const int64_t seq = push("a");
  EXPECT_EQ(failure("outbox_push",
                    json::object({{"kind", "doc"}, {"targetId", "a"}, {"op", "x"}, {"payload", 1}, {"owner", "bob"}})),
            "offline.stale_session 离线账号已切换");
  // A matching owner passes, and the single entry shows that the refused push queued nothing.
  EXPECT_EQ(ok("outbox_list", json::object({{"owner", "alice"}})).size(), 1u);
  const std::string old_session = session_;
  session_ = open("bob");
  // The seq belongs to alice's replica, not bob's. Getting the stale session error, rather than
  // not_found or a quiet null, shows that the session is checked before the seq matters.
  for (const auto& [command, args] : std::vector<std::pair<std::string, json::Value>>{
           {"outbox_next_due", json::object({{"session", old_session}})},
           {"outbox_complete", json::object({{"session", old_session}, {"seq", seq}})},
           {"outbox_retry", json::object({{"session", old_session}, {"seq", seq}, {"error", "e"}})},
           {"outbox_fail", json::object({{"session", old_session}, {"seq", seq}, {"error", "e"}})}}) {
    EXPECT_EQ(failure(command, args), "offline.stale_session 离线会话已切换") << command;
  }
  EXPECT_EQ(failure("outbox_list", json::object({{"owner", "alice"}})), "offline.stale_session 离线账号已切换");
  // Bob's outbox is his own; Alice's entry waits in her replica.
  EXPECT_EQ(ok("outbox_count"), json::Value(0));
  EXPECT_EQ(due(), 0);
  ok("offline_close_user");
  for (const char* command : {"outbox_count", "outbox_list", "outbox_list_failed"}) {
    EXPECT_EQ(failure(command), "offline.no_user 尚未登录,离线副本不可用") << command;
  }
  // With no user open, this error is given even though a session string is supplied.
  EXPECT_EQ(failure("outbox_next_due", json::object({{"session", session_}})),
            "offline.no_user 尚未登录,离线副本不可用");
  // The returned session is dropped because outbox_count needs none; session_ still holds bob's.
  // The count shows that alice's entry outlived both the switch and the close.
  open("alice");
  EXPECT_EQ(ok("outbox_count"), json::Value(1));
}

}  // namespace
}  // namespace mavren::app
