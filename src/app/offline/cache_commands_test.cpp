// The replica cache commands on a real replica store, a manual clock and a recording index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/offline/commands.h"
#include "app/testing.h"

namespace mavren::app {
namespace {

using testing::LogCapture;
using testing::RecordingIndex;

// These tests call the cache commands by name with JSON arguments and compare three things: the
// answers, the calls that reached the recording index, and the log. Each test starts with alice
// signed in and an empty call record. Rows are written through the commands and read back through
// them, so a test covers the argument decoding, the session guard, the store and the index update
// together. Time moves only when a test advances the clock, which makes the stamps exact.
json::Value item(const std::string& kind, const std::string& id, const std::string& title, json::Value parent = nullptr,
                 json::Value payload = json::Value::object()) {
  return json::object({{"kind", kind}, {"id", id}, {"title", title}, {"payload", payload}, {"parentId", parent}});
}

// Starts from an explicit array and pushes one value at a time, so the result is an array for a
// single element too.
json::Value items(std::initializer_list<json::Value> list) {
  json::Value out = json::Value::array();
  for (const auto& v : list) out.push_back(v);
  return out;
}

// Keeps the order of the rows, so comparing the result also checks how the command sorted them.
std::vector<std::string> ids_of(const json::Value& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row["id"].get<std::string>());
  return ids;
}

class CacheCommandsTest : public testing::OfflineFixture {
 protected:
  CacheCommandsTest() {
    // The index must be in place before the user is opened, because an opening takes its index
    // then. Calls recorded up to that point are dropped, so each test compares only its own.
    fake_index = std::make_shared<RecordingIndex>();
    session_id_ = open("alice");
    fake_index->take_calls();
  }
  // Reads the same clock that the commands stamp rows with, so syncedAt can be compared for
  // equality.
  int64_t now() const { return state_->now_seconds(); }
  std::string session_id_;
};

TEST_F(CacheCommandsTest, SetBodyOfAMissingRowCreatesAPlaceholder) {
  // The store reports NotFound for the plain update, and cache_set_body then creates the row.
  // Title, parent and payload stay blank until an upsert supplies them.
  EXPECT_EQ(ok("cache_set_body", json::object({{"kind", "doc"}, {"id", "d1"}, {"body", "正文"}})),
            json::Value(nullptr));
  EXPECT_EQ(ok("cache_get", json::object({{"kind", "doc"}, {"id", "d1"}})), json::object({{"kind", "doc"},
                                                                                          {"id", "d1"},
                                                                                          {"parentId", nullptr},
                                                                                          {"title", ""},
                                                                                          {"payload", nullptr},
                                                                                          {"remoteUpdatedAt", nullptr},
                                                                                          {"body", "正文"},
                                                                                          {"syncedAt", now()},
                                                                                          {"locallyDeleted", false}}));
  // A recorded upsert reads kind/id, then title|body. The placeholder is indexed with its empty
  // title, so the text before the bar is empty.
  EXPECT_EQ(fake_index->calls(), (std::vector<std::string>{"upsert doc/d1 |正文", "commit"}));

  // The row exists now, so this call takes the plain update path, which must refresh syncedAt as
  // well.
  clock_->advance(std::chrono::seconds(30));
  ok("cache_set_body", json::object({{"kind", "doc"}, {"id", "d1"}, {"body", "v2"}}));
  const auto row = ok("cache_get", json::object({{"kind", "doc"}, {"id", "d1"}}));
  EXPECT_EQ(row["body"], "v2");
  EXPECT_EQ(row["syncedAt"], now());
}

TEST_F(CacheCommandsTest, UpsertKeepsBodyAndDeletedFlagAndTakesTheRest) {
  ok("cache_upsert", json::object({{"items", items({item("doc", "d1", "old", "p1")})}}));
  ok("cache_set_body", json::object({{"kind", "doc"}, {"id", "d1"}, {"body", "kept"}}));
  // The queued deletion is what marks the row as locally deleted; the row itself stays in the
  // replica.
  ok("outbox_push", json::object({{"kind", "doc"}, {"targetId", "d1"}, {"op", "delete"}, {"payload", nullptr}}));
  clock_->advance(std::chrono::seconds(5));
  json::Value changed = item("doc", "d1", "new", "p2", json::object({{"n", 1}}));
  changed["remoteUpdatedAt"] = 77;
  // An unknown field is accepted and does not appear in the stored row.
  changed["ignored"] = true;
  ok("cache_upsert", json::object({{"items", items({changed})}}));
  EXPECT_EQ(ok("cache_get", json::object({{"kind", "doc"}, {"id", "d1"}})),
            json::object({{"kind", "doc"},
                          {"id", "d1"},
                          {"parentId", "p2"},
                          {"title", "new"},
                          {"payload", json::object({{"n", 1}})},
                          {"remoteUpdatedAt", 77},
                          {"body", "kept"},
                          {"syncedAt", now()},
                          {"locallyDeleted", true}}));
}

TEST_F(CacheCommandsTest, UpsertIndexesKindsInByteOrderWithIdsInArrayOrder) {
  ok("cache_upsert",
     json::object({{"items", items({item("note", "n2", "b"), item("doc", "d9", "x"), item("note", "n1", "a"),
                                    item("doc", "d1", "y"), item("http", "h", "z"), item("note", "n2", "c")})}}));
  // Grouping gives doc [d9, d1], http [h] and note [n2, n1, n2]. There is one commit per indexed
  // kind, and http causes no index call at all. The repeated n2 is not merged, and both of its
  // upserts carry title c because indexing starts only after every row of the batch is written.
  EXPECT_EQ(fake_index->calls(),
            (std::vector<std::string>{"upsert doc/d9 x|", "upsert doc/d1 y|", "commit", "upsert note/n2 c|",
                                      "upsert note/n1 a|", "upsert note/n2 c|", "commit"}));
  // An empty batch has no kinds, so not even a commit is added to the seven calls.
  EXPECT_EQ(ok("cache_upsert", json::object({{"items", json::Value::array()}})), json::Value(nullptr));
  EXPECT_EQ(fake_index->calls().size(), 7u);
}

TEST_F(CacheCommandsTest, AFailureHalfWayKeepsTheRowsBeforeItAndIndexesThem) {
  // The third item breaks a store rule; the store refuses it.
  store::testing::RawDb(user_dir("alice") / "replica.db")
      .exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON replica WHEN NEW.id = 'bad' BEGIN "
          "SELECT RAISE(ABORT, 'item refused'); END");
  const std::string refused =
      failure("cache_upsert",
              json::object({{"items", items({item("doc", "a", "1"), item("doc", "b", "2"), item("doc", "bad", "3"),
                                             item("doc", "c", "4"), item("doc", "d", "5")})}}));
  EXPECT_EQ(refused, "store.db 数据库错误:item refused");
  // The loop stops at the refused item: a and b were written before it, while c and d were never
  // tried.
  EXPECT_EQ(ids_of(ok("cache_list", json::object({{"kind", "doc"}}))), (std::vector<std::string>{"a", "b"}));
  // Indexing still runs for the two written rows before the error is answered.
  EXPECT_EQ(fake_index->calls(), (std::vector<std::string>{"upsert doc/a 1|", "upsert doc/b 2|", "commit"}));
}

TEST_F(CacheCommandsTest, ListsHideDeletedRowsAndOrderByNewestThenId) {
  ok("cache_upsert", json::object({{"items", items({item("doc", "b", "", "p1"), item("doc", "a", "", nullptr),
                                                    item("doc", "c", "", "p2"), item("other", "x", "")})}}));
  clock_->advance(std::chrono::seconds(10));
  ok("cache_upsert", json::object({{"items", items({item("doc", "z", "", "p1")})}}));
  ok("outbox_push", json::object({{"kind", "doc"}, {"targetId", "c"}, {"op", "delete"}, {"payload", nullptr}}));

  // z was written ten seconds later and comes first; a and b share a stamp, so the id decides.
  // Without a parentId, rows of every parent are listed, including a, which has none.
  EXPECT_EQ(ids_of(ok("cache_list", json::object({{"kind", "doc"}}))), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(ids_of(ok("cache_list", json::object({{"kind", "doc"}, {"parentId", "p1"}}))),
            (std::vector<std::string>{"z", "b"}));
  EXPECT_EQ(ids_of(ok("cache_list_deleted", json::object({{"kind", "doc"}}))), std::vector<std::string>{"c"});
  // Only the lists hide a deleted row; a direct get still returns it with its flag.
  EXPECT_EQ(ok("cache_get", json::object({{"kind", "doc"}, {"id", "c"}}))["locallyDeleted"], true);
  EXPECT_EQ(ok("cache_get", json::object({{"kind", "doc"}, {"id", "nope"}})), json::Value(nullptr));
}

TEST_F(CacheCommandsTest, DeleteAndReconcileRemoveRowsAndTheirDocuments) {
  ok("cache_upsert", json::object({{"items", items({item("doc", "a", "", "p1"), item("doc", "b", "", "p1"),
                                                    item("doc", "c", "", "p2"), item("doc", "d", "", nullptr)})}}));
  fake_index->take_calls();
  // Deleting a missing row succeeds, and its document is removed from the index all the same.
  EXPECT_EQ(ok("cache_delete", json::object({{"kind", "doc"}, {"id", "missing"}})), json::Value(nullptr));
  // With a parentId only that parent's rows are compared: of a and b, b is not among the remote
  // ids and goes.
  EXPECT_EQ(ok("cache_reconcile", json::object({{"kind", "doc"}, {"parentId", "p1"}, {"remoteIds", items({"a"})}})),
            items({"b"}));
  // Without a parentId the whole kind is compared, so c under p2 and d without a parent go too.
  EXPECT_EQ(ok("cache_reconcile", json::object({{"kind", "doc"}, {"remoteIds", items({"a"})}})), items({"c", "d"}));
  EXPECT_EQ(ok("cache_reconcile", json::object({{"kind", "doc"}, {"remoteIds", json::Value::array()}})), items({"a"}));
  // Nothing is left to prune, yet the index update still runs with an empty list, which explains
  // the lone commit at the end of the expected calls.
  EXPECT_EQ(ok("cache_reconcile", json::object({{"kind", "doc"}, {"remoteIds", json::Value::array()}})),
            json::Value::array());
  EXPECT_EQ(fake_index->calls(),
            (std::vector<std::string>{"remove doc/missing", "commit", "remove doc/b", "commit", "remove doc/c",
                                      "remove doc/d", "commit", "remove doc/a", "commit", "commit"}));
}

TEST_F(CacheCommandsTest, IndexFailuresAreLoggedAndNeverAnswered) {
  ok("cache_upsert", json::object({{"items", items({item("doc", "a", "t")})}}));
  // The row is already deleted when the index commit fails, so the command answers success and the
  // failure goes to the log only.
  fake_index->fail_commit = true;
  LogCapture log(kOfflineLogTarget);
  EXPECT_EQ(ok("cache_delete", json::object({{"kind", "doc"}, {"id", "a"}})), json::Value(nullptr));
  fake_index->fail_commit = false;
  fake_index->fail_upsert_of = "x";
  EXPECT_EQ(ok("cache_upsert", json::object({{"items", items({item("doc", "x", "t"), item("doc", "y", "t")})}})),
            json::Value(nullptr));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning 更新全文索引失败:索引错误:commit refused",
                                                   "warning 更新全文索引失败:索引错误:upsert refused"}));
  // The failed update skipped the rest and committed nothing.
  const auto calls = fake_index->calls();
  // The delete's two calls are still the last ones recorded: the refusal of x left no record, and
  // y was never attempted.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"remove doc/a", "commit"}));
}

TEST_F(CacheCommandsTest, GuardsFollowTheSignedInUser) {
  EXPECT_EQ(failure("cache_get", json::object({{"kind", "doc"}, {"id", "a"}, {"owner", "bob"}})),
            "offline.stale_session 离线账号已切换");
  // An empty owner is not treated as an absent one; it is compared and does not match alice.
  EXPECT_EQ(failure("cache_upsert", json::object({{"items", items({item("doc", "a", "")})}, {"owner", ""}})),
            "offline.stale_session 离线账号已切换");
  EXPECT_EQ(ok("cache_upsert", json::object({{"items", items({item("doc", "a", "")})}, {"owner", "alice"}})),
            json::Value(nullptr));
  // Opening bob replaces alice's session, so calls that still name alice as owner are refused.
  open("bob");
  for (const char* command : {"cache_get", "cache_set_body", "cache_delete"}) {
    // One argument object serves all three commands; those without a body parameter ignore the
    // extra field.
    EXPECT_EQ(failure(command, json::object({{"kind", "doc"}, {"id", "a"}, {"body", "b"}, {"owner", "alice"}})),
              "offline.stale_session 离线账号已切换")
        << command;
  }
  // Bob's replica is his own.
  EXPECT_EQ(ok("cache_get", json::object({{"kind", "doc"}, {"id", "a"}})), json::Value(nullptr));
  // Ill-typed arguments are refused before the guard.
  ok("offline_close_user");
  // The first case passes an object where an array is expected, the second an item with only kind
  // and id.
  for (const auto& args : {json::object({{"items", json::object({})}}),
                           json::object({{"items", items({json::object({{"kind", "doc"}, {"id", "a"}})})}})}) {
    auto answer = call("cache_upsert", args);
    // Stops the test here on success, since error() may only be read from an answer that failed.
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is_string()) << json::dump(answer.error());
  }
  // The list itself is an array, but its element is a number instead of a string id, so elements
  // are type-checked too.
  auto answer = call("cache_reconcile", json::object({{"kind", "doc"}, {"remoteIds", items({1})}}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is_string());
}

}  // namespace
}  // namespace mavren::app
