// The offline session: user ids, session ids, opening, closing and clearing workspaces, the guards, the
// claim of ownerless recordings, and the index upkeep at open and through the search commands.
#include "app/offline/offline_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/offline/commands.h"
#include "app/testing.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::OfflineFixture;
using testing::RecordingIndex;

// Each triple is kind, id and title; the payload is an empty object, since the tests using this
// look only at rows, titles and hits.
json::Value items_json(const std::vector<std::array<std::string, 3>>& items) {
  json::Value out = json::Value::array();
  for (const auto& [kind, id, title] : items) {
    out.push_back(json::object({{"kind", kind}, {"id", id}, {"title", title}, {"payload", json::Value::object()}}));
  }
  return out;
}

// Reduces hits to sorted "kind/id" keys, so that a comparison does not depend on the order in
// which the search ranks them.
std::vector<std::string> hit_ids(const json::Value& hits) {
  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit["kind"].get<std::string>() + "/" + hit["id"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Matches whole lines, level word included, as in "warning ..." or "info ...", and leaves other
// lines in the log unjudged.
bool logged(const LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Waits for `done` for up to 60 s: the index heals in the background after an opening, slowly on a loaded
// machine.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so that a condition met during those 10 ms still counts.
  return done();
}

// Waits until no handle holds the index folder: the last command's job lets go of the session just after
// answering, and the index closes (and checkpoints its log) only then.
void wait_index_released(const fs::path& index_dir) {
  EXPECT_TRUE(eventually([&] { return !search::index_folder_in_use(index_dir); })) << index_dir;
}

// Whether the current session's index holds exactly the documents of its replica.
bool index_matches_replica(const SessionRef& session) {
  auto rows = session->store->replica_list_all();
  // A session without an index counts as not matching, so a test that polls this fails instead of
  // passing on a missing index.
  if (!rows || !session->index) return false;
  auto same = session->index->holds_exactly(collect_indexable_items(*rows));
  return same && *same;
}

// For queries that may have more hits than the one looked for: only the presence of `key`, written
// "kind/id", is asked.
bool found(const json::Value& hits, const std::string& key) {
  const auto keys = hit_ids(hits);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A real index whose replacements wait for the gate to open; `waiting` counts those that reached it.
class GatedIndex final : public search::ISearchIndex {
 public:
  // A shared future lets several replacements wait on the same gate, and lets those that come
  // after it opened pass at once.
  GatedIndex(std::shared_ptr<search::ISearchIndex> inner, std::shared_future<void> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  // Everything but the two replacements passes straight through, so searches, updates and
  // comparisons work while a rebuild is held.
  void clear() override { inner_->clear(); }
  void remove(std::string_view kind, std::string_view id) override { inner_->remove(kind, id); }
  expected<void, search::SearchError> upsert(std::span<const search::SearchDoc> docs) override {
    return inner_->upsert(docs);
  }
  expected<void, search::SearchError> commit() override { return inner_->commit(); }
  expected<void, search::SearchError> replace_all(std::span<const search::SearchDoc> docs) override {
    ++waiting;
    gate_.wait();
    return inner_->replace_all(docs);
  }
  expected<bool, search::SearchError> replace_all_unless_stopped(std::span<const search::SearchDoc> docs,
                                                                 const std::function<bool()>& stopped) override {
    // Counted before the wait, so a test that sees the number rise knows the rebuild has read its
    // rows and stands at the gate. It is not counted down afterwards.
    ++waiting;
    gate_.wait();
    // `stopped` is handed on and so is asked only after the gate opens: a session closed during
    // the wait is seen as closed by the real index.
    return inner_->replace_all_unless_stopped(docs, stopped);
  }
  expected<std::vector<search::SearchHit>, search::SearchError> search_documents(std::string_view query,
                                                                                 std::size_t limit) override {
    return inner_->search_documents(query, limit);
  }
  expected<bool, search::SearchError> holds_exactly(std::span<const search::SearchDoc> docs) override {
    return inner_->holds_exactly(docs);
  }

  // Atomic because the rebuild's thread raises it while the test's thread polls it.
  std::atomic<int> waiting = 0;

 private:
  std::shared_ptr<search::ISearchIndex> inner_;
  std::shared_future<void> gate_;
};

// The limit counts bytes: 128 letters pass and 129 do not. The accented word is refused for its
// two bytes 0xc3 and 0xa9, which lie outside the ASCII ranges, and ".." for its dots, which also
// rules out climbing to a parent folder.
TEST(UserIdTest, LettersDigitsHyphensAndUnderscoresOfOneTo128Bytes) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\\b", false},
      {"AZaz09-_Mixed_user-42", true},
  };
  for (const auto& c : cases) {
    auto valid = validate_user_id(c.id);
    EXPECT_EQ(bool(valid), c.valid) << c.id;
    if (!valid) {
      EXPECT_EQ(valid.error(), CommandError::make("offline.bad_user_id", "用户 ID 含非法字符"));
    }
  }
}

// In the 8-4-4-4-12 grouping the hyphens stand at 8, 13, 18 and 23. Position 14 is the first digit
// of byte 6, which is fixed to 4, and position 19 the first of byte 8, which can only be 8, 9, a
// or b.
TEST(SessionIdTest, RandomVersionFourUuidsInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_session_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(id[p], '-') << id;
      } else {
        EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // All 64 ids must differ, which catches an id built from bytes that were never filled or are
  // reused between calls.
  EXPECT_EQ(seen.size(), 64u);
}

class OfflineSessionTest : public OfflineFixture {};

// Both commands must check the id before they touch the disk. Joined to the users folder,
// "../evil" would lead to a folder beside it, so the test looks there as well.
TEST_F(OfflineSessionTest, ABadUserIdIsRefusedBeforeAnyFolderIsMade) {
  EXPECT_EQ(failure("offline_open_user", json::object({{"userId", "../evil"}})),
            "offline.bad_user_id 用户 ID 含非法字符");
  EXPECT_EQ(failure("offline_clear_user", json::object({{"userId", ""}})), "offline.bad_user_id 用户 ID 含非法字符");
  EXPECT_FALSE(fs::exists(data() / "users"));
  EXPECT_FALSE(fs::exists(data() / "evil"));
}

// Opening the current user again is no switch and keeps the id, while another user's opening makes
// the old id stale. The two guards answer the same code with different messages.
TEST_F(OfflineSessionTest, OpenTwiceKeepsTheSessionAndAnotherUserReplacesIt) {
  const std::string a = open("alice");
  EXPECT_EQ(open("alice"), a);
  EXPECT_TRUE(fs::exists(user_dir("alice") / "replica.db"));
  EXPECT_TRUE(fs::is_directory(user_dir("alice") / "index"));
  EXPECT_EQ(state_->current_user_id(), "alice");
  EXPECT_EQ(state_->check_session(a).value(), "alice");

  const std::string b = open("bob");
  EXPECT_NE(a, b);
  EXPECT_EQ(state_->current_user_id(), "bob");
  EXPECT_EQ(state_->session_for(a).error(), CommandError::make("offline.stale_session", "离线会话已切换"));
  EXPECT_EQ(state_->check_session(a).error(), CommandError::make("offline.stale_session", "离线会话已切换"));
  EXPECT_EQ(state_->check_owner(std::string("alice")).error(),
            CommandError::make("offline.stale_session", "离线账号已切换"));
  // An empty owner is a given owner that equals no user id, so it is refused; only an absent one,
  // as below, accepts whoever is signed in.
  EXPECT_EQ(state_->check_owner(std::string("")).error(),
            CommandError::make("offline.stale_session", "离线账号已切换"));
  EXPECT_EQ(state_->check_owner(std::nullopt).value()->session_id, b);
  EXPECT_EQ(state_->check_owner(std::string("bob")).value()->user_id, "bob");
  EXPECT_EQ(state_->session_for(b).value()->dir, user_dir("bob"));
}

// With the slot empty every guard must answer no_user, also for an id that was valid a moment ago.
// The second close finds nothing to empty and still succeeds.
TEST_F(OfflineSessionTest, CloseEmptiesTheSlotAndEveryGuardSaysNobodyIsSignedIn) {
  const std::string a = open("alice");
  // This extra reference stands for a command still running; it keeps the replica store open
  // across the close.
  auto held = session();
  EXPECT_EQ(ok("offline_close_user"), json::Value(nullptr));
  EXPECT_EQ(ok("offline_close_user"), json::Value(nullptr));
  const auto no_user = CommandError::make("offline.no_user", "尚未登录,离线副本不可用");
  EXPECT_EQ(state_->current().error(), no_user);
  EXPECT_EQ(state_->session_for(a).error(), no_user);
  EXPECT_EQ(state_->check_owner(std::nullopt).error(), no_user);
  EXPECT_EQ(state_->check_session(a).error(), no_user);
  EXPECT_EQ(state_->current_user_id(), std::nullopt);
  EXPECT_EQ(failure("cache_list", json::object({{"kind", "doc"}})), "offline.no_user 尚未登录,离线副本不可用");
  // A holder of the closed session still works on its store.
  ASSERT_TRUE(held->store->replica_upsert({"doc", "d1", std::nullopt, "t", json::Value::object(), std::nullopt}, 5));
  EXPECT_TRUE(held->store->replica_get("doc", "d1").value());
  // Reopening builds a new session.
  held.reset();
  // The reference had to go first: an opening waits for the user's earlier sessions to be let go.
  EXPECT_NE(open("alice"), a);
}

// First clears a user who is not current, which must leave the other session in place with its id
// unchanged, then the current one, which must also empty the slot.
TEST_F(OfflineSessionTest, ClearRemovesTheUsersFolderAndClosesOnlyTheirOwnSession) {
  open("alice");
  const std::string b = open("bob");
  EXPECT_EQ(ok("offline_clear_user", json::object({{"userId", "alice"}})), json::Value(nullptr));
  EXPECT_FALSE(fs::exists(user_dir("alice")));
  EXPECT_EQ(state_->current().value()->session_id, b);
  // Clearing a user who never had a folder succeeds.
  EXPECT_EQ(ok("offline_clear_user", json::object({{"userId", "nobody"}})), json::Value(nullptr));

  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "budget"}})}}));
  ok("outbox_push",
     json::object({{"kind", "doc"}, {"targetId", "d1"}, {"op", "rename"}, {"payload", json::object({})}}));
  EXPECT_EQ(ok("offline_clear_user", json::object({{"userId", "bob"}})), json::Value(nullptr));
  EXPECT_EQ(state_->current_user_id(), std::nullopt);
  EXPECT_FALSE(fs::exists(user_dir("bob")));

  // The row, the outbox entry and the index document made above must all be gone, so the new
  // session starts from an empty replica and not from leftovers.
  const std::string again = open("bob");
  EXPECT_NE(again, b);
  EXPECT_EQ(ok("cache_list", json::object({{"kind", "doc"}})), json::Value::array());
  EXPECT_EQ(ok("outbox_count"), json::Value(0));
  EXPECT_EQ(ok("search_query", json::object({{"query", "budget"}})), json::Value::array());
}

// The queued delete hides d2 from the list but leaves it in the replica and the index. So one row
// is listed, one outbox entry is counted, and a search still finds d2.
TEST_F(OfflineSessionTest, ReopeningAfterARestartFindsTheRowsTheOutboxAndTheIndex) {
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "季度预算"}, {"doc", "d2", "travel plan"}})}}));
  ok("outbox_push", json::object({{"kind", "doc"}, {"targetId", "d2"}, {"op", "delete"}, {"payload", nullptr}}));
  ok("offline_close_user");

  // A new process: a new state object over the same folders.
  OfflineState restarted(runtime_, clock_);
  app_.states().clear();
  // A shared pointer made with an empty owner only points at the object and never deletes it,
  // which is needed for a state that lives on this test's stack.
  app_.states().manage(std::shared_ptr<OfflineState>(std::shared_ptr<OfflineState>{}, &restarted));
  app_.states().manage(global_);
  open("alice");
  const auto rows = ok("cache_list", json::object({{"kind", "doc"}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "d1");
  EXPECT_EQ(ok("outbox_count"), json::Value(1));
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "预算"}}))), std::vector<std::string>{"doc/d1"});
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "travel"}}))), std::vector<std::string>{"doc/d2"});
  // Flags the session closed while the stack object still exists, so that index work running for
  // it gives up.
  restarted.close();
}

// SQLite cannot open a folder as a database file, so the opening fails before anything is
// installed and the earlier session must stay current.
TEST_F(OfflineSessionTest, AReplicaThatCannotBeOpenedKeepsThePreviousSession) {
  const std::string a = open("alice");
  fs::create_directories(user_dir("bob") / "replica.db");  // a folder where the database file belongs
  const std::string refused = failure("offline_open_user", json::object({{"userId", "bob"}}));
  // rfind with position 0 is a prefix test; the text SQLite adds after the prefix is left open.
  EXPECT_EQ(refused.rfind("store.db 数据库错误:", 0), 0u) << refused;
  EXPECT_EQ(state_->current().value()->session_id, a);
}

// The immutable flag makes the kernel refuse writes with "Operation not permitted", whatever the
// file's mode bits say. The opening must fail naming the file, and must neither change its bytes
// nor leave side files next to it.
TEST_F(OfflineSessionTest, AReplicaThatCannotBeWrittenIsRefusedNamingTheFileAndLeftAsFound) {
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "kept"}})}}));
  ok("offline_close_user");
  const fs::path replica = user_dir("alice") / "replica.db";
  // The last holder closes the index, then the replica, which removes its side files as it closes.
  wait_index_released(user_dir("alice") / "index");
  ASSERT_TRUE(eventually([&] { return store::testing::side_files(replica).empty(); }));
  // Read only once the side files are gone, so that closing the old session cannot change the
  // bytes after they were taken.
  const std::string before = store::testing::file_bytes(replica);
  if (auto reason = store::testing::set_immutable(replica, true); !reason.empty()) {
    // Setting the flag needs a privilege and a file system that supports it, so the test is
    // skipped where either is missing.
    GTEST_SKIP() << "the immutable flag cannot be set here: " << reason;
  }
  const std::string refused = failure("offline_open_user", json::object({{"userId", "alice"}}));
  const auto side_files = store::testing::side_files(replica);
  // The flag comes off before the checks, since an immutable file cannot be deleted and would
  // outlast the test's folder.
  store::testing::set_immutable(replica, false);
  EXPECT_EQ(refused, "store.db 数据库错误:" + replica.string() + " 无法写入:Operation not permitted");
  EXPECT_EQ(state_->current_user_id(), std::nullopt);
  EXPECT_EQ(store::testing::file_bytes(replica), before);
  EXPECT_EQ(side_files, std::vector<std::string>{});
}

// An exception inside the blocking job must reach the caller as an answer that carries its text,
// and must not empty or replace the slot.
TEST_F(OfflineSessionTest, AJobThatThrowsAnswersJoinAndKeepsTheSlot) {
  const std::string a = open("alice");
  open_hook = [](const fs::path&) -> expected<std::shared_ptr<search::ISearchIndex>, search::SearchError> {
    throw std::runtime_error("disk on fire");
  };
  const std::string refused = failure("offline_open_user", json::object({{"userId", "bob"}}));
  EXPECT_EQ(refused.rfind("join task ", 0), 0u) << refused;
  EXPECT_NE(refused.find("disk on fire"), std::string::npos) << refused;
  EXPECT_EQ(state_->current().value()->session_id, a);
}

// Three of the four recordings have no owner. The first opening takes them for alice; her second
// opening and the one for bob find none left, so the log holds a single line, and carol's
// recording keeps its owner.
TEST_F(OfflineSessionTest, TheFirstOpeningClaimsOwnerlessRecordingsOnce) {
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(global_->insert_recording({id, "t", "both", (data() / id).string(), 1000}, std::nullopt));
  }
  ASSERT_TRUE(global_->insert_recording({"r4", "t", "both", (data() / "r4").string(), 1000}, "carol"));
  LogCapture log(kOfflineLogTarget);
  open("alice");
  open("alice");
  open("bob");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info 账号认领了 3 条无归属的录音"});
  store::testing::RawDb db(data() / "mavren.db");
  // The inner query orders the rows by id, so the joined text can be compared as one string.
  EXPECT_EQ(db.scalar("SELECT group_concat(id || '=' || owner, ',') FROM (SELECT * FROM recording ORDER BY id)"),
            "r1=alice,r2=alice,r3=alice,r4=carol");
}

// The trigger aborts every update of the recording table, so the claim fails while the replica and
// the index are untouched; the opening must still succeed.
TEST_F(OfflineSessionTest, AFailedClaimIsLoggedAndTheOpeningGoesOn) {
  ASSERT_TRUE(global_->insert_recording({"r1", "t", "both", (data() / "r1").string(), 1000}, std::nullopt));
  store::testing::RawDb(data() / "mavren.db")
      .exec("CREATE TRIGGER no_claims BEFORE UPDATE ON recording BEGIN SELECT RAISE(ABORT, 'claims refused'); END");
  LogCapture log(kOfflineLogTarget);
  EXPECT_FALSE(open("alice").empty());
  EXPECT_EQ(state_->current_user_id(), "alice");
  EXPECT_TRUE(logged(log, "warning 认领无归属录音失败:数据库错误:claims refused"))
      << ::testing::PrintToString(log.lines());
}

// Six openings start without waiting for each other. The first to finish installs the session and
// the others must answer its id: one id in the set, and one claim line in the log rather than six.
TEST_F(OfflineSessionTest, OverlappingOpensOfOneUserGiveOneSession) {
  for (const char* id : {"r1", "r2"}) {
    ASSERT_TRUE(global_->insert_recording({id, "t", "both", (data() / id).string(), 1000}, std::nullopt));
  }
  LogCapture log(kOfflineLogTarget);
  std::vector<std::future<Settlement>> answers;
  for (int i = 0; i < 6; ++i) {
    answers.push_back(app_.call(command_table(), "offline_open_user", json::object({{"userId", "alice"}})));
  }
  std::set<std::string> ids;
  for (auto& answer : answers) {
    auto settled = answer.get();
    ASSERT_TRUE(settled) << json::dump(settled.error());
    ids.insert(settled->get<std::string>());
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids.begin(), session()->session_id);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info 账号认领了 2 条无归属的录音"});
}

// The starting order alternates, 30 rounds each way, and either command may still win. What must
// hold is that a session left in the slot has its folder and keeps what is written to it.
TEST_F(OfflineSessionTest, AClearRacingAnOpenNeverLeavesASessionOnARemovedFolder) {
  const json::Value user = json::object({{"userId", "racer"}});
  for (int round = 0; round < 60; ++round) {
    open("racer");
    ok("offline_close_user");  // the folder is there and nobody is open: both commands do their whole work
    std::future<Settlement> first, second;
    if (round % 2 == 0) {
      first = app_.call(command_table(), "offline_open_user", user);
      second = app_.call(command_table(), "offline_clear_user", user);
    } else {
      first = app_.call(command_table(), "offline_clear_user", user);
      second = app_.call(command_table(), "offline_open_user", user);
    }
    for (auto* answer : {&first, &second}) {
      auto settled = answer->get();
      ASSERT_TRUE(settled) << "round " << round << ": " << json::dump(settled.error());
    }
    // Nobody is current when the clear took effect last, which is a proper outcome with nothing
    // further to check.
    if (!state_->current_of("racer")) continue;
    ASSERT_TRUE(fs::exists(user_dir("racer") / "replica.db")) << "round " << round;
    // A write acknowledged on the current session is still there after closing and reopening.
    ok("outbox_push", json::object({{"kind", "doc"}, {"targetId", "d1"}, {"op", "rename"}, {"payload", nullptr}}));
    ok("offline_close_user");
    open("racer");
    // The count comes from the reopened replica file. Had the clear removed the folder under the
    // open session, the write would have gone to a deleted file and the count would be 0.
    ASSERT_EQ(ok("outbox_count"), json::Value(1)) << "round " << round;
    // Empties the outbox for the following rounds; otherwise a later round would count 2.
    ok("offline_clear_user", user);
  }
}

// The hook holds the opening in the middle of its job while the close runs. The slot is still
// empty then, so only the generation tells install that a close came: an opening that read 0 finds
// 1 and is refused.
TEST_F(OfflineSessionTest, ACloseWhileAnOpenIsUnderWayIsNotUndoneByIt) {
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  open_hook = [&](const fs::path& folder) {
    // A promise can be set only once, so this hook is good for a single opening.
    entered.set_value();
    gate.wait();
    return default_index_opener()(folder);
  };
  auto opening = app_.call(command_table(), "offline_open_user", json::object({{"userId", "alice"}}));
  entered.get_future().wait();
  EXPECT_EQ(ok("offline_close_user"), json::Value(nullptr));
  release.set_value();
  auto settled = opening.get();
  ASSERT_TRUE(settled) << json::dump(settled.error());
  EXPECT_EQ(state_->current_user_id(), std::nullopt);
  // The opening still answers an id, but that session never reached the slot, so the guard says
  // no_user.
  EXPECT_EQ(state_->check_session(settled->get<std::string>()).error().code, "offline.no_user");
}

// ---- index upkeep ----

TEST_F(OfflineSessionTest, AnUnreadableIndexIsRemovedRebuiltAndFilledFromTheReplica) {
  // The http row contains the searched word too, and must stay out of the index when it is filled
  // anew from the replica.
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "离线工作区"}, {"http", "h1", "离线缓存"}})}}));
  ok("offline_close_user");
  const auto index_dir = user_dir("alice") / "index";
  wait_index_released(index_dir);
  // Without these side files SQLite has only the main file to go by, so the damage written next
  // cannot be mended from the log.
  for (const char* extra : {"index.db-wal", "index.db-shm"}) fs::remove(index_dir / extra);
  {
    std::ofstream broken(user_dir("alice") / "index" / "index.db", std::ios::binary | std::ios::trunc);
    // A run of 'x' lacks the header a SQLite file starts with, so the index opens with an error
    // and is not merely empty.
    broken << std::string(8192, 'x');
  }
  LogCapture log(kOfflineLogTarget);
  open("alice");
  // The opening answers before the index is filled, so the search is repeated until the background
  // work is done.
  EXPECT_TRUE(eventually([&] {
    return hit_ids(ok("search_query", json::object({{"query", "离线"}}))) == std::vector<std::string>{"doc/d1"};
  }));
  // Exactly one line: a recreated index is rebuilt without the comparison, so the line about a
  // mismatch does not appear.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning 全文索引打不开,删除后重建"});
}

// In each case the index opens, but does not hold what the replica holds, so it is the comparison
// at opening that must notice. The expected counts follow from the 50 rows titled with the
// searched word.
TEST_F(OfflineSessionTest, AnIndexBehindItsReplicaIsRebuiltInTheBackgroundAtOpen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& user)> damage;
    const char* query;
    std::size_t found;
  };
  // Writes to the replica through a separate connection, so no command gets to update the index.
  auto raw = [](const fs::path& user, const std::string& sql) { store::testing::RawDb(user / "replica.db").exec(sql); };
  const Case cases[] = {
      {"index folder removed", [](const fs::path& user) { fs::remove_all(user / "index"); }, "离线", 50},
      {"index file emptied",
       [](const fs::path& user) {
         for (const char* extra : {"index.db-wal", "index.db-shm"}) fs::remove(user / "index" / extra);
         // An empty file is a valid SQLite database with no tables, so this differs from the
         // unreadable file in the test before: nothing needs deleting.
         fs::resize_file(user / "index" / "index.db", 0);
       },
       "离线", 50},
      // What a crash between the replica's commit and the index's leaves behind.
      {"rows the index never got",
       [&](const fs::path& user) {
         raw(user, "INSERT INTO replica (kind, id, title, synced_at) VALUES ('doc', 'late1', '迟到', 1), "
                   "('doc', 'late2', '迟到的', 1)");
       },
       "迟到", 2},
      {"a row changed behind its back",
       [&](const fs::path& user) { raw(user, "UPDATE replica SET title = '改名了' WHERE id = 'r7'"); }, "改名", 1},
      {"a row gone behind its back",
       [&](const fs::path& user) { raw(user, "DELETE FROM replica WHERE id = 'r7'"); }, "离线", 49},
  };
  json::Value items = json::Value::array();
  for (int i = 0; i < 50; ++i) {
    items.push_back(json::object({{"kind", "doc"}, {"id", "r" + std::to_string(i)}, {"title", "离线 " + std::to_string(i)},
                                  {"payload", json::Value::object()}}));
  }
  for (const auto& c : cases) {
    // The loop variable is a reference into the array, so the subtraction gives the case's
    // position: heal0 to heal4, a fresh user for each case.
    const std::string name = std::string("heal") + std::to_string(&c - cases);
    open(name);
    ok("cache_upsert", json::object({{"items", items}}));
    ok("offline_close_user");
    // The damage may be done only when no handle is open, or the closing index could still write
    // to the files.
    wait_index_released(user_dir(name) / "index");
    c.damage(user_dir(name));
    open(name);
    auto found = [&] {
      // Without a limit the search stops at 20 hits, and neither 50 nor 49 could be reached.
      return ok("search_query", json::object({{"query", c.query}, {"limit", 100}})).size() == c.found;
    };
    EXPECT_TRUE(eventually(found)) << c.name;
    ok("offline_close_user");
  }
}

// The removed folder gives a new, empty index that differs from the replica's one row, so a
// rebuild starts and stops at the gate. The opening, a search and a listing must all answer
// meanwhile.
TEST_F(OfflineSessionTest, TheRebuildAtOpenBlocksNeitherTheOpeningNorSearches) {
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "季度预算"}})}}));
  ok("offline_close_user");
  wait_index_released(user_dir("alice") / "index");
  fs::remove_all(user_dir("alice") / "index");

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  open_hook = [&](const fs::path& folder) -> expected<std::shared_ptr<search::ISearchIndex>, search::SearchError> {
    auto opened = default_index_opener()(folder);
    if (!opened) return opened;
    return std::make_shared<GatedIndex>(std::move(*opened), gate);
  };
  open("alice");  // answers while the rebuild waits at the gate
  // The search answers from the index as it stands, still empty, and does not wait for
  // index_upkeep, which the held rebuild has.
  EXPECT_EQ(ok("search_query", json::object({{"query", "预算"}})), json::Value::array());
  EXPECT_EQ(ok("cache_list", json::object({{"kind", "doc"}})).size(), 1u);
  release.set_value();
  EXPECT_TRUE(eventually([&] {
    return hit_ids(ok("search_query", json::object({{"query", "预算"}}))) == std::vector<std::string>{"doc/d1"};
  }));
}

// The first open fails and the one after the removal gives the fake, so the session gets an index
// marked as recreated, whose filling then fails.
TEST_F(OfflineSessionTest, AFailedRebuildAtOpenIsLoggedAndTheSessionKeepsItsIndex) {
  auto fake = std::make_shared<RecordingIndex>();
  fake->fail_replace = true;
  int opens = 0;
  open_hook = [&](const fs::path&) -> expected<std::shared_ptr<search::ISearchIndex>, search::SearchError> {
    if (opens++ == 0) return unexpected(search::SearchError::index("unreadable"));
    return std::shared_ptr<search::ISearchIndex>(fake);
  };
  LogCapture log(kOfflineLogTarget);
  open("alice");
  EXPECT_EQ(session()->index, fake);
  // The second line comes from the background, so the log is polled before its lines are compared.
  EXPECT_TRUE(eventually([&] { return log.lines().size() == 2; }));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning 全文索引打不开,删除后重建",
                                                   "warning 重建全文索引失败:索引错误:replace refused"}));
  // The replica is empty, so no document names follow the call.
  EXPECT_EQ(fake->calls(), std::vector<std::string>{"replace_all"});
}

// Both the first open and the one after the removal fail. The session must work without an index:
// a search answers an empty list and a rebuild succeeds doing nothing, while the replica keeps
// taking rows.
TEST_F(OfflineSessionTest, AnIndexThatCannotBeMadeLeavesTheSessionWithoutOne) {
  open_hook = [](const fs::path&) -> expected<std::shared_ptr<search::ISearchIndex>, search::SearchError> {
    return unexpected(search::SearchError::index("broken"));
  };
  open("alice");
  EXPECT_EQ(session()->index, nullptr);
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "notes"}})}}));
  EXPECT_EQ(ok("search_query", json::object({{"query", "notes"}})), json::Value::array());
  EXPECT_EQ(ok("search_rebuild"), json::Value(nullptr));
  EXPECT_EQ(ok("cache_list", json::object({{"kind", "doc"}})).size(), 1u);
}

TEST_F(OfflineSessionTest, AnIndexStillHeldByTheOldSessionIsWaitedForAndNeverDeleted) {
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "keep me"}})}}));
  auto held = session();  // a command still running on the closed session
  ok("offline_close_user");
  LogCapture log(kOfflineLogTarget);
  auto reopening = app_.call(command_table(), "offline_open_user", json::object({{"userId", "alice"}}));
  // The reopening waits for the old session instead of going on without an index.
  EXPECT_EQ(reopening.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
  auto hits = search::search_documents(*held->index, "keep", 10);
  // The old session still searches its index while the other opening waits, so the folder was not
  // removed under it.
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
  held.reset();
  ASSERT_TRUE(reopening.get());
  EXPECT_NE(session()->index, nullptr);
  // An empty log means that the index was neither deleted nor found to differ: the reopened
  // session took it over as it was.
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "keep"}}))), std::vector<std::string>{"doc/d1"});
}

// A sign-out and sign-in while the old session still works on the index: the reopened session gets the
// index, brought up to the replica, instead of going without one for the rest of the session.
TEST_F(OfflineSessionTest, AReopenDuringALongUpsertFindsWhatTheReplicaHolds) {
  // The batch has to be long enough for the close to fall in its middle; the checks on the row
  // count below make sure that it did.
  open("alice");
  json::Value items = json::Value::array();
  for (int i = 0; i < 30000; ++i) {
    items.push_back(json::object({{"kind", "doc"}, {"id", "n" + std::to_string(i)},
                                  {"title", "离线笔记 note" + std::to_string(i)}, {"payload", json::Value::object()}}));
  }
  auto upsert = app_.call(command_table(), "cache_upsert", json::object({{"items", items}}));
  // A second connection sees only committed rows, so a growing count shows that the batch commits
  // as it goes along.
  store::testing::RawDb replica(user_dir("alice") / "replica.db");
  auto rows = [&] { return std::stoi(replica.scalar("SELECT count(*) FROM replica")); };
  ASSERT_TRUE(eventually([&] { return rows() >= 1000; }));  // well under way
  ok("offline_close_user");
  open("alice");
  const auto cut = upsert.get();  // the close ended the batch; what it wrote stays written
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error()["code"], "offline.stale_session");
  ASSERT_NE(session()->index, nullptr);
  // If all 30000 rows were in, the close would have cut nothing short and the test would prove
  // nothing.
  ASSERT_LT(rows(), 30000);
  EXPECT_TRUE(eventually([&] { return index_matches_replica(session()); }));
  // The row written last before the cut is the likeliest to be missing from the index. Its id
  // n1234, for example, gives the query "note1234".
  const std::string last = replica.scalar("SELECT id FROM replica ORDER BY rowid DESC LIMIT 1");
  EXPECT_TRUE(found(ok("search_query", json::object({{"query", "note" + last.substr(1)}, {"limit", 100}})),
                    "doc/" + last))
      << last;
  // At least 1000 rows carry this title text, so the answer is full at the limit of 100.
  EXPECT_EQ(ok("search_query", json::object({{"query", "离线笔记"}, {"limit", 100}})).size(), 100u);
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "after", "signed in again"}})}}));
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "again"}}))), std::vector<std::string>{"doc/after"});
}

// The rows go in by SQL, behind the index, because only the rebuild is under test. The last of the
// 30000, r29999, has a title of its own, so that one hit can show that the rebuild reached the
// end.
TEST_F(OfflineSessionTest, AReopenDuringTheRebuildOfADeletedIndexFindsTheDocuments) {
  open("alice");
  ok("offline_close_user");
  {
    store::testing::RawDb replica(user_dir("alice") / "replica.db");
    replica.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 29999) "
        "INSERT INTO replica (kind, id, title, body, synced_at) "
        "SELECT 'doc', 'r' || i, CASE i WHEN 29999 THEN '斑马线' ELSE '会议纪要 memo' || i END, "
        "'预算 budget 讨论 ' || i, 1 FROM n");
  }
  wait_index_released(user_dir("alice") / "index");
  fs::remove_all(user_dir("alice") / "index");
  std::promise<void> release;
  bool wrapped = false;
  std::weak_ptr<GatedIndex> first;  // never held here: a holder keeps the folder from the reopening
  open_hook = [&](const fs::path& folder) -> expected<std::shared_ptr<search::ISearchIndex>, search::SearchError> {
    auto opened = default_index_opener()(folder);
    // Only the first index opened through this hook is gated. The reopened session gets the real
    // one, and get_future, which may be called only once for a promise, is not called again.
    if (!opened || wrapped) return opened;
    wrapped = true;
    auto gated = std::make_shared<GatedIndex>(std::move(*opened), release.get_future().share());
    first = gated;
    return gated;
  };
  LogCapture log(kOfflineLogTarget);
  const std::string rebuilding = "info 全文索引与副本不一致,后台重建";
  open("alice");  // the rebuild from the replica runs in the background
  ASSERT_TRUE(eventually([&] {
    // The temporary reference ends with each check, so the polling does not keep the index open.
    auto gated = first.lock();
    return gated && gated->waiting > 0;
  }));
  ok("offline_close_user");
  // The close has to come first: when the gate opens, the waiting rebuild already finds the
  // session flagged closed.
  release.set_value();
  // The closed session's rebuild gives up at its next document, committing nothing, and lets go of the index
  // at once: the reopened session has it and rebuilds it itself.
  open("alice");
  ASSERT_NE(session()->index, nullptr);
  EXPECT_TRUE(eventually([&] { return index_matches_replica(session()); }));
  const auto lines = log.lines();
  // One line for each session: the first found the new index empty, and the second found it empty
  // again because the interrupted rebuild committed nothing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), rebuilding), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "斑马线"}}))), std::vector<std::string>{"doc/r29999"});
  // All rows but r29999 have one word in the title and the other in the body, so the answer fills
  // the limit of 100.
  EXPECT_EQ(ok("search_query", json::object({{"query", "预算 会议"}, {"limit", 100}})).size(), 100u);
}

// The fake notes the limit that reaches the index: absent and null both become 20, 1000 is cut to
// 100, and 0 and 7 pass unchanged.
TEST_F(OfflineSessionTest, SearchLimitsDefaultTo20AndStopAt100) {
  fake_index = std::make_shared<RecordingIndex>();
  open("alice");
  ok("search_query", json::object({{"query", "q"}}));
  ok("search_query", json::object({{"query", "q"}, {"limit", nullptr}}));
  ok("search_query", json::object({{"query", "q"}, {"limit", 1000}}));
  ok("search_query", json::object({{"query", "q"}, {"limit", 0}}));
  ok("search_query", json::object({{"query", "q"}, {"limit", 7}}));
  EXPECT_EQ(fake_index->calls(),
            (std::vector<std::string>{"search q 20", "search q 20", "search q 100", "search q 0", "search q 7"}));
  for (const auto& bad : {json::Value(-1), json::Value(2.5), json::Value("5")}) {
    auto answer = call("search_query", json::object({{"query", "q"}, {"limit", bad}}));
    ASSERT_FALSE(answer);
    // Values that are no unsigned whole number fail while the arguments are decoded, so the error
    // is a plain string and not an object with a code.
    EXPECT_TRUE(answer.error().is_string()) << json::dump(answer.error());
  }
  ok("offline_close_user");
  EXPECT_EQ(failure("search_query", json::object({{"query", "q"}})), "offline.no_user 尚未登录,离线副本不可用");
  EXPECT_EQ(failure("search_rebuild"), "offline.no_user 尚未登录,离线副本不可用");
}

// The body is set after the row, so finding it shows that cache_set_body updates the index as
// well. The http row holds both searched words and must turn up for neither.
TEST_F(OfflineSessionTest, SearchFindsChineseAndEnglishRowsWithSnippetsButNeverHttpRows) {
  open("alice");
  json::Value items = json::Value::array();
  items.push_back(
      json::object({{"kind", "doc"}, {"id", "zh"}, {"title", "会议纪要"}, {"payload", json::Value::object()}}));
  items.push_back(json::object({{"kind", "doc"}, {"id", "en"}, {"title", "Weekly Sync"}, {"payload", 1}}));
  items.push_back(json::object({{"kind", "http"}, {"id", "h"}, {"title", "会议纪要缓存"}, {"payload", nullptr}}));
  ok("cache_upsert", json::object({{"items", items}}));
  ok("cache_set_body",
     json::object({{"kind", "doc"}, {"id", "en"}, {"body", "Notes about the offline budget review."}}));
  ok("cache_set_body", json::object({{"kind", "http"}, {"id", "h"}, {"body", "budget"}}));

  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "会议"}}))), std::vector<std::string>{"doc/zh"});
  const auto hits = ok("search_query", json::object({{"query", "budget"}}));
  // The title "Weekly Sync" lacks the word, so the hit comes from the body; a second hit could
  // only be the http row.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "en");
  EXPECT_EQ(hits[0]["title"], "Weekly Sync");
  EXPECT_EQ(hits[0]["snippet"], "Notes about the offline budget review.");
  EXPECT_GT(hits[0]["score"].get<double>(), 0.0);

  // A locally deleted row stays findable.
  ok("outbox_push", json::object({{"kind", "doc"}, {"targetId", "zh"}, {"op", "delete"}, {"payload", nullptr}}));
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "纪要"}}))), std::vector<std::string>{"doc/zh"});
}

// The replica and the index are changed directly, not through commands, so that they drift apart
// in a known way.
TEST_F(OfflineSessionTest, RebuildBringsADriftedIndexBackToTheReplica) {
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "d1", "alpha one"}, {"doc", "d2", "alpha two"}})}}));
  // Drift: a row changed and one removed behind the index's back, and a stale document that has no row.
  auto s = session();
  ASSERT_TRUE(s->store->replica_rename("doc", "d1", "beta one"));
  ASSERT_TRUE(s->store->replica_delete("doc", "d2"));
  const search::SearchDoc ghost{"doc", "ghost", "alpha ghost", ""};
  ASSERT_TRUE(s->index->upsert(std::span<const search::SearchDoc>(&ghost, 1)));
  // Without the commit the ghost would be a pending change only, not a document that searches
  // find.
  ASSERT_TRUE(s->index->commit());
  ASSERT_TRUE(
      s->store->replica_upsert({"http", "h", std::nullopt, "alpha web", json::Value::object(), std::nullopt}, 9));

  EXPECT_EQ(ok("search_rebuild"), json::Value(nullptr));
  // No source of "alpha" may be left: d1 was renamed, d2 deleted, the ghost has no row, and the
  // http row is never indexed.
  EXPECT_EQ(ok("search_query", json::object({{"query", "alpha"}})), json::Value::array());
  EXPECT_EQ(hit_ids(ok("search_query", json::object({{"query", "beta"}}))), std::vector<std::string>{"doc/d1"});
}

// The rows go in as b, h, a, so the order in the recorded call shows that the documents are taken
// from the replica's listing, without the http row.
TEST_F(OfflineSessionTest, AFailedRebuildAnswersTheErrorAndLeavesTheIndexAsItWas) {
  fake_index = std::make_shared<RecordingIndex>();
  open("alice");
  ok("cache_upsert", json::object({{"items", items_json({{"doc", "b", "x"}, {"http", "h", "x"}, {"doc", "a", "y"}})}}));
  // Drops the calls recorded by the opening and the upsert, so that the list below holds only
  // those of the rebuild.
  fake_index->take_calls();
  fake_index->fail_replace = true;
  EXPECT_EQ(failure("search_rebuild"), "search.index 索引错误:replace refused");
  // One replacement of every indexable row, kind then id; nothing cleared or committed separately.
  EXPECT_EQ(fake_index->calls(), std::vector<std::string>{"replace_all doc/a doc/b"});
}

}  // namespace
}  // namespace mavren::app
