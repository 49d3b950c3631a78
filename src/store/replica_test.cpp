// The replica table: upserts that keep local state, listing rules, reconciliation.
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing.h"

namespace mavren::store {
namespace {

json::Value parse(const char* text) { return json::parse(text).value(); }

// Gives each test its own database file in a fresh temporary directory, so no rows carry over
// between tests.
class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path() / "replica.db");
    // A fatal failure here leaves SetUp before the result is dereferenced, and gtest then skips
    // the test body.
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }

  // The title is "T" plus the id. A failed assertion ends only this helper, not the test that
  // called it.
  void put(const std::string& kind, const std::string& id, std::optional<std::string> parent, int64_t synced_at) {
    ASSERT_TRUE(store_->replica_upsert({kind, id, parent, "T" + id, parse("{}"), std::nullopt}, synced_at));
  }

  // Keeps the order of the rows, so comparisons through it check sorting as well as content.
  static std::vector<std::string> ids(const expected<std::vector<ReplicaRecord>, StoreError>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows.value()) out.push_back(r.item.id);
    return out;
  }

  // Declared before store_ so that it is destroyed after it: the fixture lets go of the store
  // before the directory goes.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(ReplicaTest, UpsertRefreshesCloudFieldsAndKeepsBodyAndDeletionMark) {
  ASSERT_TRUE(store_->replica_upsert({"note", "n", "p1", "Old", parse(R"({"z":1,"a":2})"), 5}, 100));
  ASSERT_TRUE(store_->replica_set_body("note", "n", "the body", 110));
  ASSERT_TRUE(store_->replica_set_deleted("note", "n", true));
  // Parent and remote time are none on purpose: the old "p1" and 5 must be overwritten, while the
  // body and the mark set above must survive.
  ASSERT_TRUE(store_->replica_upsert({"note", "n", std::nullopt, "New", parse("[1]"), std::nullopt}, 120));

  ReplicaRecord expected{{"note", "n", std::nullopt, "New", parse("[1]"), std::nullopt}, "the body", 120, true};
  EXPECT_EQ(store_->replica_get("note", "n").value(), expected);
  EXPECT_TRUE(ids(store_->replica_list("note", std::nullopt)).empty());
  EXPECT_EQ(ids(store_->replica_list_deleted("note")), std::vector<std::string>{"n"});
  ASSERT_TRUE(store_->replica_set_deleted("note", "n", false));
  EXPECT_EQ(ids(store_->replica_list("note", std::nullopt)), std::vector<std::string>{"n"});

  // Payloads are stored in canonical form; a text that is not JSON reads as null.
  ASSERT_TRUE(store_->replica_upsert({"note", "m", std::nullopt, "", parse(R"({"z":1,"a":2})"), 1}, 1));
  // Reads the column past the store, since the store's own reading would not show the stored text.
  testing::RawDb raw(dir_.path() / "replica.db");
  EXPECT_EQ(raw.scalar("SELECT payload FROM replica WHERE id = 'm'"), R"({"a":2,"z":1})");
  // Begins with valid JSON, which shows that the whole text must parse, not just its start.
  raw.exec("UPDATE replica SET payload = '{\"a\":1} trailing' WHERE id = 'm'");
  EXPECT_TRUE(store_->replica_get("note", "m").value()->item.payload.is_null());
}

// "b" is put before "a" with the same time, so insertion order cannot pass for the tie-break by
// id. The listing expects c (20), then a and b (10), then d (5); folder f has the newest time but
// another kind.
TEST_F(ReplicaTest, ListsByParentNewestSyncFirstThenId) {
  put("note", "b", "p1", 10);
  put("note", "a", "p1", 10);
  put("note", "c", std::nullopt, 20);
  put("note", "d", "p2", 5);
  put("folder", "f", std::nullopt, 50);
  EXPECT_EQ(ids(store_->replica_list("note", std::nullopt)), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(ids(store_->replica_list("note", "p1")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(store_->replica_list_all()), (std::vector<std::string>{"f", "a", "b", "c", "d"}));

  ASSERT_TRUE(store_->replica_rename("note", "a", "Renamed"));
  ASSERT_TRUE(store_->replica_move("note", "a", std::nullopt));
  ASSERT_TRUE(store_->replica_rename("note", "ghost", "x"));  // no row: no error, no change
  auto a = store_->replica_get("note", "a").value().value();
  EXPECT_EQ(a.item.title, "Renamed");
  EXPECT_EQ(a.item.parent_id, std::nullopt);
  // Still the time given to put: neither the rename nor the move counts as a sync.
  EXPECT_EQ(a.synced_at, 10);
  ASSERT_TRUE(store_->replica_delete("note", "a"));
  // The repeat checks that deleting a missing row is no error.
  ASSERT_TRUE(store_->replica_delete("note", "a"));
  EXPECT_FALSE(store_->replica_get("note", "a").value().has_value());
}

// Contrasts the two body writers on the same missing key: the first must fail and leave no row
// behind, the second must create one with empty cloud fields.
TEST_F(ReplicaTest, BodiesOfMissingRows) {
  auto missing = store_->replica_set_body("note", "x", "body", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "找不到记录:note/x");
  EXPECT_FALSE(store_->replica_get("note", "x").value().has_value());

  ASSERT_TRUE(store_->replica_set_body_or_create("note", "x", "body", 7));
  ReplicaRecord placeholder{{"note", "x", std::nullopt, "", json::Value(), std::nullopt}, "body", 7, false};
  EXPECT_EQ(store_->replica_get("note", "x").value(), placeholder);
}

TEST_F(ReplicaTest, PruneDropsWhatTheCloudNoLongerHas) {
  struct Case {
    const char* name;
    std::optional<std::string> parent;
    std::vector<std::string> keep;
    std::vector<std::string> deleted;  // in any order
    std::vector<std::string> left;     // every remaining row, kind then id
  };
  // In the last case p1 holds notes a and b, and b is kept, so only a goes; c and d lie outside
  // that parent, and folder f shares the parent but not the kind. The first case also keeps "zz",
  // an id without a row.
  const Case cases[] = {
      {"keep all", std::nullopt, {"a", "b", "c", "d", "zz"}, {}, {"f", "a", "b", "c", "d"}},
      {"empty keep, whole kind", std::nullopt, {}, {"a", "b", "c", "d"}, {"f"}},
      {"one parent", "p1", {"b", "b"}, {"a"}, {"f", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the notes left by the previous case, including the mark on d, which an upsert alone
    // would keep.
    ASSERT_TRUE(store_->replica_prune("note", std::nullopt, {}));
    put("note", "a", "p1", 1);
    put("note", "b", "p1", 1);
    put("note", "c", std::nullopt, 1);
    put("note", "d", "p2", 1);
    put("folder", "f", "p1", 1);
    ASSERT_TRUE(store_->replica_set_deleted("note", "d", true));
    auto deleted = store_->replica_prune("note", c.parent, c.keep).value();
    // The prune selects without an ORDER BY, so its result has no promised order.
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(ids(store_->replica_list_all()), c.left);
  }
}

TEST_F(ReplicaTest, JsonForms) {
  // The extra member "x" is ignored, and the absent optional members read as none.
  auto item = json::read<ReplicaItem>(parse(R"({"kind":"note","id":"n","title":"T","payload":null,"x":1})"));
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, (ReplicaItem{"note", "n", std::nullopt, "T", json::Value(), std::nullopt}));
  // The same record as an array, its values taken in the order of the reader's field list.
  EXPECT_EQ(json::read<ReplicaItem>(parse(R"(["note","n","p","T",{"a":1},5])")).value(),
            (ReplicaItem{"note", "n", "p", "T", parse(R"({"a":1})"), 5}));
  // Without a payload the read fails, although an explicit null passed above.
  EXPECT_FALSE(json::read<ReplicaItem>(parse(R"({"kind":"note","id":"n","title":"T"})")));
  EXPECT_FALSE(json::read<ReplicaItem>(parse(R"({"kind":"note","id":"n","title":"T","payload":1,
                                                  "remoteUpdatedAt":1.5})")));

  ASSERT_TRUE(store_->replica_upsert(*item, 9));
  // A null payload is stored as the JSON text "null", not as an SQL NULL.
  EXPECT_EQ(testing::RawDb(dir_.path() / "replica.db").scalar("SELECT payload FROM replica"), "null");
  // Compares the dumped text, so the order of members and the written nulls are checked too.
  EXPECT_EQ(json::dump(json::write(store_->replica_get("note", "n").value().value())),
            R"({"kind":"note","id":"n","parentId":null,"title":"T","payload":null,"remoteUpdatedAt":null,)"
            R"("body":null,"syncedAt":9,"locallyDeleted":false})");
}

}  // namespace
}  // namespace mavren::store
