/*
 * Runs the search index against real SQLite files in a temporary folder and checks what callers
 * can observe: matches, scores, snippets, errors and visibility. The usual path is to open the
 * folder, queue documents with `add`, publish them with `commit`, then query with `search` and
 * compare keys, since queued changes stay out of results until the commit. The index object owns
 * the folder while it lives, so tests that reopen the folder or edit the closed database drop
 * their handle first. Some tests open a second, raw SQLite connection to the same file to plant
 * triggers or an older table layout, which makes engine failures and format differences
 * reproducible without a fake engine.
 */
#include "search/search_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mavren::search {
namespace {

namespace fs = std::filesystem;

using TempDir = mavren::test::TempDir;

// Throws instead of asserting because it returns a value, and gtest's ASSERT macros work only in
// functions returning void. The exception ends the running test as a failure. The caller gets the
// sole shared pointer, so resetting it destroys the index.
std::shared_ptr<SearchIndex> open_or_die(const fs::path& folder) {
  auto index = open_search_index(folder);
  if (!index) throw std::runtime_error(index.error().display());
  return *index;
}

// A failed ASSERT here returns from this helper only; the calling test records the failure and
// runs on. The documents are pending afterwards, so a test that wants to find them must call
// `commit`.
void add(ISearchIndex& index, std::vector<SearchDoc> docs) {
  auto done = index.upsert(docs);
  ASSERT_TRUE(done) << done.error().display();
}

void commit(ISearchIndex& index) {
  auto done = index.commit();
  ASSERT_TRUE(done) << done.error().display();
}

// The default limit is larger than the number of documents in the tests that rely on it, so a
// missing key means no match, not a cut-off list. An engine error throws and cannot pass for an
// empty result.
std::vector<SearchHit> search(ISearchIndex& index, std::string_view query, std::size_t limit = 100) {
  auto hits = search_documents(index, query, limit);
  if (!hits) throw std::runtime_error(hits.error().display());
  return *hits;
}

// The "kind/id" of each hit, sorted: for checks of what matches, whatever the order.
std::set<std::string> keys_of(const std::vector<SearchHit>& hits) {
  // A set drops duplicates, so a document returned twice would go unnoticed here; tests that care
  // about this also check the size of the hit list.
  std::set<std::string> keys;
  for (const SearchHit& hit : hits) keys.insert(hit.kind + "/" + hit.id);
  return keys;
}

// gtest builds a new fixture object for each test, so no test sees another's index.
class SearchIndexTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Declared after `dir_` because members are initialised in declaration order and this path is
  // built from it. None of the three nested folders is made here, so the first open has to create
  // the parents too.
  fs::path folder_ = dir_.path() / "users" / "u1" / "index";
};

TEST_F(SearchIndexTest, OpensAnEmptyFolderAsANewEmptyIndexAndKeepsCommitsAcrossReopening) {
  {
    auto index = open_or_die(folder_);
    EXPECT_TRUE(search(*index, "a").empty());
    add(*index, {{"note", "n1", "Weekly sync", "budget review"}});
    commit(*index);
    // Left pending on purpose: the block ends next, destroying the index and with it this change.
    // Leaving the block also frees the folder for the second open.
    add(*index, {{"note", "n2", "Lost", "never committed"}});
  }
  auto index = open_or_die(folder_);
  // Both notes contain an "e", so n2 would show up here if its uncommitted text had survived the
  // reopening.
  EXPECT_EQ(keys_of(search(*index, "e")), (std::set<std::string>{"note/n1"}));
}

TEST_F(SearchIndexTest, RefusesFoldersItCannotCreateOrIndexesItCannotRead) {
  // A regular file in the place of a parent folder makes creating the folder below it fail, which
  // must be reported as Io and not as Index.
  std::ofstream(dir_.path() / "plain-file") << "x";
  auto uncreatable = open_search_index(dir_.path() / "plain-file" / "index");
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().kind, SearchErrorKind::Io);
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(uncreatable.error().display().rfind("索引目录读写失败:", 0), 0u) << uncreatable.error().display();

  fs::create_directories(folder_);
  // Garbage, and an index file emptied (what a lost index leaves): neither is taken for a new empty index.
  for (const std::string& content : {std::string(4096, 'g'), std::string()}) {
    std::ofstream(folder_ / "index.db", std::ios::binary | std::ios::trunc) << content;
    auto garbage = open_search_index(folder_);
    ASSERT_FALSE(garbage) << content.size();
    EXPECT_EQ(garbage.error().kind, SearchErrorKind::Index);
    EXPECT_EQ(garbage.error().display().rfind("索引错误:", 0), 0u) << garbage.error().display();
    // An unchanged size shows that the refused open did not initialise a new database over the
    // file, most telling for the empty one, which would have grown.
    EXPECT_EQ(fs::file_size(folder_ / "index.db"), content.size());
  }

  // A readable database that some other program made is no index either, and is left as it was.
  fs::remove(folder_ / "index.db");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "index.db").c_str(), &other), SQLITE_OK);
  // Opening a new file writes nothing to it yet; creating a table is what turns it into a real
  // database. Without this step the file would be empty and repeat the case above.
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto foreign = open_search_index(folder_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, SearchErrorKind::Index);
}

TEST_F(SearchIndexTest, TellsWhetherItsLastCommitHoldsExactlyTheGivenDocuments) {
  const std::vector<SearchDoc> docs = {{"note", "n1", "Weekly", "budget"}, {"doc", "d1", "预算", ""}};
  {
    auto index = open_or_die(folder_);
    // No documents against a new index is an exact match, so emptiness is compared like any other
    // content.
    EXPECT_TRUE(index->holds_exactly({}).value());
    EXPECT_FALSE(index->holds_exactly(docs).value());
    add(*index, docs);
    EXPECT_FALSE(index->holds_exactly(docs).value());  // not before the commit
    commit(*index);
    struct Case {
      const char* name;
      std::vector<SearchDoc> docs;
      bool held;
    };
    // The committed pair is varied one aspect at a time. In the moved-text case "Weekl" +
    // "ybudget" joins to the same characters as "Weekly" + "budget", so a digest over the bare
    // concatenation would wrongly report a match; the boundary between title and body has to
    // count.
    const Case cases[] = {
        {"the same, in another order", {docs[1], docs[0]}, true},
        {"one missing", {docs[0]}, false},
        {"one more", {docs[0], docs[1], {"note", "n2", "x", ""}}, false},
        {"a title changed", {docs[0], {"doc", "d1", "预算2", ""}}, false},
        {"a body changed", {{"note", "n1", "Weekly", "budget!"}, docs[1]}, false},
        {"text moved from title to body", {{"note", "n1", "Weekl", "ybudget"}, docs[1]}, false},
        {"another id", {docs[0], {"doc", "d2", "预算", ""}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(index->holds_exactly(c.docs).value(), c.held) << c.name;
  }
  // An index of the earlier format kept no digests: it opens, still finds, and reads as holding nothing exact.
  {
    // The index was destroyed at the end of the block above, so this raw connection can alter the
    // table with no other handle on the file.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ / "index.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "ALTER TABLE docs DROP COLUMN digest; PRAGMA user_version = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  auto index = open_or_die(folder_);
  EXPECT_EQ(keys_of(search(*index, "budget")), (std::set<std::string>{"note/n1"}));
  EXPECT_FALSE(index->holds_exactly(docs).value());
  // Rewriting every document stores digests again, so the same comparison that was false a moment
  // ago becomes true.
  ASSERT_TRUE(index->replace_all(docs));
  EXPECT_TRUE(index->holds_exactly(docs).value());
}

TEST_F(SearchIndexTest, OneHandlePerFolderUntilItIsDropped) {
  auto first = open_or_die(folder_);
  auto second = open_search_index(folder_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, SearchErrorKind::Index);
  // `first` is the only owner, so this runs the destructor, which must release the folder for the
  // next open to succeed.
  first.reset();
  EXPECT_TRUE(open_search_index(folder_));
}

TEST_F(SearchIndexTest, ChangesAreInvisibleUntilCommitted) {
  auto index = open_or_die(folder_);
  add(*index, {{"note", "n1", "alpha", ""}, {"note", "n2", "alpha", ""}});
  EXPECT_TRUE(search(*index, "alpha").empty());
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"note/n1", "note/n2"}));

  index->remove("note", "n1");
  // A key that was never indexed must not disturb the pending removal of n1 or make the commit
  // below fail.
  index->remove("note", "never-indexed");
  EXPECT_EQ(search(*index, "alpha").size(), 2u);
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"note/n2"}));

  // Order matters within one pending batch: the clear comes first, so it takes n2 away but not f1,
  // which is added after it. Until the commit, searches still find n2.
  index->clear();
  add(*index, {{"file", "f1", "alpha", ""}});
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"note/n2"}));
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"file/f1"}));
  // A commit with nothing pending is no error.
  commit(*index);
}

TEST_F(SearchIndexTest, OneDocumentPerKindAndId) {
  // The explicit lengths keep the embedded U+0000, where a plain literal would end. Joined by
  // U+0000, both pairs would give the same five characters: a, NUL, b, NUL, c.
  auto index = open_or_die(folder_);
  // Keys that would collide if kind and id were joined with U+0000.
  const std::string kind_a("a\0b", 3), id_a("c"), kind_b("a"), id_b("b\0c", 3);
  // The key note/n1 occurs twice in one call; documents are applied in order, so the later title
  // "second" replaces "first".
  add(*index, {{"note", "n1", "first", ""}, {"note", "n1", "second", ""}, {kind_a, id_a, "shared", ""},
               {kind_b, id_b, "shared", ""}});
  // Kinds are compared with case, so "Note" is a separate key and leaves note/n1 alone.
  add(*index, {{"Note", "n1", "other kind", ""}});
  commit(*index);
  auto hits = search(*index, "second");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "second");
  EXPECT_TRUE(search(*index, "first").empty());
  EXPECT_EQ(search(*index, "shared").size(), 2u);

  // Removal must tell the look-alike keys apart as well: one "shared" document goes and the other
  // stays.
  index->remove(kind_a, id_a);
  commit(*index);
  hits = search(*index, "shared");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].kind, kind_b);
  EXPECT_EQ(hits[0].id, id_b);
  EXPECT_EQ(keys_of(search(*index, "other kind")), (std::set<std::string>{"Note/n1"}));
}

TEST_F(SearchIndexTest, EveryTermMustMatchTheTitleOrTheBody) {
  auto index = open_or_die(folder_);
  add(*index, {
                  {"t", "xaby", "xaBy", ""},
                  {"t", "body-a", "zzz", "A"},
                  {"t", "split", "", "ab and elsewhere bc"},
                  {"t", "across", "预算", "评审 结论"},
                  {"t", "phrase", "预算评审会", ""},
                  {"t", "quote", "say \"hi\"", ""},
                  {"t", "nul", "", std::string("x\0y", 3)},
                  {"t", "none", "zzz", "qqq"},
                  {"t", "dotted", "\u0130STANBUL trip", ""},
              });
  commit(*index);
  struct Case {
    std::string query;
    std::set<std::string> keys;
  };
  // Terms are cut into one- and two-character pieces that must all occur, in either field. "abc"
  // finds the split document through "ab" and "bc", though they stand apart. "预算评审" also needs
  // "算评", which the across document lacks. Quotes and OR are plain text: read as query syntax, `y"
  // OR zzz` could bring in the documents titled zzz. Ending or splitting the query at U+0000 would
  // let xaby match too.
  const Case cases[] = {
      {"Ab", {"t/xaby", "t/split"}},
      {"a", {"t/xaby", "t/body-a", "t/split", "t/quote", "t/dotted"}},
      {"abc", {"t/split"}},
      {"预算 评审", {"t/across", "t/phrase"}},
      {"预算评审", {"t/phrase"}},
      {"预算 结论", {"t/across"}},
      {"预算 missing", {}},
      {"\"hi\"", {"t/quote"}},
      {"y\" OR zzz", {}},
      {std::string("x\0y", 3), {"t/nul"}},
      // A capital dotted I lower-cases to two characters: query and document must cut it alike.
      {"\u0130stanbul", {"t/dotted"}},
      {"\u0130STANBUL", {"t/dotted"}},
      {"\u0130STANBUL TRIP", {"t/dotted"}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_of(search(*index, c.query)), c.keys) << c.query;
  // A long pasted text is a long conjunction, not an error.
  std::string pasted;
  for (int i = 0; i < 300; ++i) pasted += "预算评审会 ";
  EXPECT_EQ(keys_of(search(*index, pasted)), (std::set<std::string>{"t/phrase"}));
  // The added word sits at the very end, so an empty result shows that the tail of a long query
  // still counts and is not cut away.
  EXPECT_EQ(keys_of(search(*index, pasted + "xaBy")), (std::set<std::string>{}));
  // No document holds "xx", so this single long word must rule out the phrase document, which
  // satisfies the rest of the query.
  EXPECT_EQ(keys_of(search(*index, "预算评审会 " + std::string(3000, 'x'))), (std::set<std::string>{}));
  // Five documents contain "a", so these two results come from the limit alone.
  EXPECT_TRUE(search(*index, "a", 0).empty());
  EXPECT_EQ(search(*index, "a", 2).size(), 2u);
}

// The expected score of one matching (term, field) pair.
double pair_score(double docs, double holding, double length, double average) {
  // The added 1 keeps the weight positive even for a term that every document holds: with 4 of 4
  // it is log(1 + 0.5 / 4.5), about 0.105.
  double idf = std::log(1 + (docs - holding + 0.5) / (holding + 0.5));
  // This is BM25 with k1 = 1.2 and b = 0.75 for a term occurring once in the field, hence the
  // factor 2.2 = 1.2 + 1. At average length the divisor is 2.2 as well and the score equals the
  // idf; longer fields score lower.
  return idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * length / average));
}

TEST_F(SearchIndexTest, RanksByBm25OverTitleAndBodyWithFieldLengths) {
  auto index = open_or_die(folder_);
  // Field lengths in tokens are 2 * characters - 1.
  add(*index, {
                  {"t", "title-short", "budget", ""},                               // title 11, body 0
                  {"t", "body-long", "x", "budget review notes for the quarter"},  // title 1, body 69
                  {"t", "both", "budget plan", "budget"},                          // title 21, body 11
                  {"t", "other", "x", "y"},                                        // title 1, body 1
                  {"t", "gone", "budget budget", "budget"},
              });
  commit(*index);
  index->remove("t", "gone");  // deleted documents count for nothing
  commit(*index);
  // The averages divide by all four remaining documents, empty fields included: titles 11 + 1 + 21
  // + 1 = 34 and bodies 0 + 69 + 11 + 1 = 81. Counting the removed document would change `n`, both
  // averages and the holding counts.
  const double n = 4, title_average = 34.0 / 4, body_average = 81.0 / 4;
  // "bu": in 2 titles and 2 bodies; "dg": the same documents.
  const double title_short = 2 * pair_score(n, 2, 11, title_average);
  const double body_long = 2 * pair_score(n, 2, 69, body_average);
  // Scores add up over terms and fields. The idf is log 2 throughout, which gives about 2.57 here,
  // 1.24 for title-short and 0.70 for body-long, the order expected below.
  const double both = 2 * (pair_score(n, 2, 21, title_average) + pair_score(n, 2, 11, body_average));
  auto hits = search(*index, "bu dg");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "both");
  EXPECT_EQ(hits[1].id, "title-short");
  EXPECT_EQ(hits[2].id, "body-long");
  EXPECT_NEAR(hits[0].score, both, 1e-4);
  EXPECT_NEAR(hits[1].score, title_short, 1e-4);
  EXPECT_NEAR(hits[2].score, body_long, 1e-4);

  // A rarer term weighs more: "pl" is in one title only.
  hits = search(*index, "bu pl");
  ASSERT_EQ(hits.size(), 1u);
  // "pl" is held by one title of four, so its idf is log(1 + 3.5 / 1.5), about 1.20 against 0.69
  // for "bu". No body contains it, so it adds a title part only.
  EXPECT_NEAR(hits[0].score, pair_score(n, 2, 21, title_average) + pair_score(n, 2, 11, body_average) +
                                 pair_score(n, 1, 21, title_average),
              1e-4);
}

TEST_F(SearchIndexTest, HitsCarryStoredFieldsAndTheSnippet) {
  auto index = open_or_die(folder_);
  add(*index, {
                  {"note", "n1", "周会", "本周预算评审, 结论待定"},
                  {"note", "n2", "预算 title only", "nothing here"},
                  {"note", "n3", "x", "\u0130stanbul 预算"},
              });
  commit(*index);
  auto hits = search(*index, "预算", 10);
  ASSERT_EQ(hits.size(), 3u);
  std::map<std::string, SearchHit> by_id;
  // Looked up by id because the order of these hits is not under test. The size check above
  // matters, since `operator[]` would quietly create an empty hit for a missing id.
  for (const SearchHit& hit : hits) by_id[hit.id] = hit;
  EXPECT_EQ(by_id["n1"].kind, "note");
  EXPECT_EQ(by_id["n1"].title, "周会");
  EXPECT_EQ(by_id["n1"].snippet, "本周预算评审, 结论待定");
  // The term is in the title alone, and the snippet is drawn from the body, so there is nothing to
  // show.
  EXPECT_EQ(by_id["n2"].snippet, "");
  EXPECT_EQ(by_id["n3"].snippet, "");
  for (const SearchHit& hit : hits) EXPECT_GT(hit.score, 0.0f);
}

// Engine failures injected from outside: a trigger that aborts every delete from the side table.
TEST_F(SearchIndexTest, AFailedChangeLeavesNoHalfOfItselfAndAFailedDeleteFailsTheNextCommit) {
  auto index = open_or_die(folder_);
  add(*index, {{"k", "a", "alpha", ""}, {"k", "b", "alpha", ""}});
  commit(*index);
  sqlite3* raw = nullptr;
  // Everything is committed at this point, so no pending write transaction of the index stands in
  // the way of the raw connection's schema change.
  ASSERT_EQ(sqlite3_open((folder_ / "index.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse_delete BEFORE DELETE ON docs BEGIN "
                         "SELECT RAISE(ABORT, 'injected failure'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  // The second document replaces an existing one, so its delete fails: the first stays pending, the
  // second and third change nothing.
  const std::vector<SearchDoc> docs = {{"k", "new", "alpha", ""}, {"k", "a", "changed", ""}, {"k", "c", "alpha", ""}};
  auto upserted = index->upsert(docs);
  ASSERT_FALSE(upserted);
  EXPECT_NE(upserted.error().display().find("injected failure"), std::string::npos) << upserted.error().display();
  // Succeeds although the upsert failed: that error already went to its caller. Only failures of
  // `clear` and `remove`, which return nothing, are held back for the commit.
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/a", "k/b", "k/new"}));

  // A delete reports nothing, but the commit after it fails and publishes none of the pending changes.
  add(*index, {{"k", "d", "alpha", ""}});
  index->remove("k", "b");
  auto committed = index->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, SearchErrorKind::Index);
  EXPECT_NE(committed.error().display().find("injected failure"), std::string::npos);
  // k/d was added without error but is missing, because the failed commit discards the whole batch
  // and not just the refused removal.
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/a", "k/b", "k/new"}));
  // The failure is reported once; later changes commit again.
  add(*index, {{"k", "e", "alpha", ""}});
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/a", "k/b", "k/new", "k/e"}));
}

// A whole replacement commits at once, or leaves the index exactly as it was.
TEST_F(SearchIndexTest, ReplaceAllCommitsEverythingOrNothing) {
  auto index = open_or_die(folder_);
  add(*index, {{"k", "a", "alpha", ""}, {"k", "b", "alpha", ""}});
  commit(*index);
  const std::vector<SearchDoc> fresh = {{"k", "b", "alpha", ""}, {"k", "c", "alpha beta", ""}};
  ASSERT_TRUE(index->replace_all(fresh));
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/b", "k/c"}));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((folder_ / "index.db").c_str(), &raw), SQLITE_OK);
  // Only an insert with this one id is refused, so deletes and other inserts go through and the
  // failure can be placed in the middle of a replacement.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse_bad BEFORE INSERT ON docs WHEN NEW.id = 'bad' BEGIN "
                         "SELECT RAISE(ABORT, 'injected failure'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // The bad document comes second, so the failure strikes after a good one has been handled, and
  // undoing the call has to cover that work too.
  const std::vector<SearchDoc> broken = {{"k", "d", "alpha", ""}, {"k", "bad", "alpha", ""}};
  auto replaced = index->replace_all(broken);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().display().find("injected failure"), std::string::npos);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/b", "k/c"}));
  // Nothing of the failed replacement stays pending for a later commit either.
  add(*index, {{"k", "e", "alpha", ""}});
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/b", "k/c", "k/e"}));
}

// A replacement asked to stop, before it begins or between two documents, commits nothing and leaves
// nothing pending; unstopped, it replaces and commits as replace_all does.
TEST_F(SearchIndexTest, AStoppedReplacementLeavesTheIndexAsItWas) {
  auto index = open_or_die(folder_);
  add(*index, {{"k", "a", "alpha", ""}});
  commit(*index);
  const std::vector<SearchDoc> fresh = {{"k", "b", "alpha", ""}, {"k", "c", "alpha", ""}, {"k", "d", "alpha", ""}};
  for (int answers_before_stop : {0, 2}) {  // at once; after the first document
    int asked = 0;
    // The counter makes the callback answer false the given number of times and true from then on:
    // with 2, the first two questions get false and the third true.
    auto replaced = index->replace_all_unless_stopped(fresh, [&] { return asked++ >= answers_before_stop; });
    // Stopping is an outcome and not an error, so the result holds a value, and that value is
    // false.
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_FALSE(*replaced) << answers_before_stop;
    // Exactly one question gets the answer true; the replacement must not ask again after it.
    EXPECT_EQ(asked, answers_before_stop + 1);
    EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/a"})) << answers_before_stop;
  }
  add(*index, {{"k", "e", "alpha", ""}});
  commit(*index);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/a", "k/e"}));
  auto replaced = index->replace_all_unless_stopped(fresh, [] { return false; });
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(keys_of(search(*index, "alpha")), (std::set<std::string>{"k/b", "k/c", "k/d"}));
}

TEST_F(SearchIndexTest, TellsWhetherALiveHandleHoldsTheFolder) {
  EXPECT_FALSE(index_folder_in_use(folder_));  // no folder yet
  auto index = open_or_die(folder_);
  EXPECT_TRUE(index_folder_in_use(folder_));
  EXPECT_TRUE(index_folder_in_use(folder_));  // probing takes nothing away
  index.reset();
  // The folder is still there with its index, so the answer depends on a live holder and not on
  // the files existing.
  EXPECT_FALSE(index_folder_in_use(folder_));
  // The probes must not keep the folder for themselves, or this open would be refused.
  EXPECT_TRUE(open_search_index(folder_));
}

// Searches on several threads while commits land: each sees one whole commit, never half of one.
TEST_F(SearchIndexTest, ConcurrentSearchesEachSeeOneWholeCommit) {
  auto index = open_or_die(folder_);
  constexpr int kCommits = 40;
  std::atomic<bool> done = false;
  std::atomic<int> odd_counts = 0;
  std::atomic<int> searches = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        // Calls the method directly because the `search` helper throws, and an exception leaving a
        // thread function ends the process. The limit of 1000 exceeds the 80 documents ever
        // stored, so an odd count cannot come from truncation.
        auto hits = index->search_documents("pair", 1000);
        // Commits add matching documents in pairs, so an odd size means half a commit was seen. A
        // failed search is counted here as well.
        if (!hits || hits->size() % 2 != 0) ++odd_counts;
        ++searches;
      }
    });
  }
  for (int i = 0; i < kCommits; ++i) {
    // Each commit adds two documents, in two separate calls.
    add(*index, {{"k", std::to_string(i) + "a", "pair", ""}});
    add(*index, {{"k", std::to_string(i) + "b", "pair", ""}});
    commit(*index);
  }
  // Reached even if an `add` or `commit` failed, since their assertions return only from the
  // helpers. The threads must be joined before the vector is destroyed, or the program would
  // terminate.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(odd_counts, 0);
  // Guards against an empty success: without a single finished search, the zero above would prove
  // nothing.
  EXPECT_GT(searches, 0);
  EXPECT_EQ(search(*index, "pair", 1000).size(), 2u * kCommits);
}

}  // namespace
}  // namespace mavren::search
