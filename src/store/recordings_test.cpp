// Recordings, tracks and the ownership rule, on a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "store/store.h"
#include "store/testing.h"

namespace mavren::store {
namespace {

// Each test gets its own directory and database file, so rows of one test cannot show up in
// another.
class RecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path() / "mavren.db");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null store_.
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }

  void insert(const std::string& id, int64_t started_at, UserId owner) {
    // The members go by position, with the folder before the start time. A failed ASSERT in here
    // leaves only this helper, and the test itself carries on.
    ASSERT_TRUE(store_->insert_recording({id, "title " + id, "both", "/rec/" + id, started_at}, owner));
  }

  // Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
  // the members.
  static std::vector<std::string> ids(const expected<std::vector<Recording>, StoreError>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows.value()) out.push_back(r.id);
    return out;
  }

  // Declared before store_ on purpose: members are destroyed in reverse order, so the store is let
  // go before its directory.
  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(RecordingsTest, InsertFinalizeAndReadBack) {
  insert("r", 100, std::nullopt);
  // Puts an error on the row first, so that the nullopt expected below proves that finalizing
  // clears it.
  ASSERT_TRUE(store_->set_recording_status("r", RecordingStatus::failed, "device lost"));
  // The tracks are given with system first, while the recording read back must have mic first.
  FinishedRecording done{{{"system", "/rec/r/system.wav", 16000, 321}, {"mic", "/rec/r/mic.wav", 16000, 123}},
                         "/rec/r/mixed.wav",
                         900,
                         uint64_t{1} << 63,  // unsigned values keep their bits through the signed column
                         4096};
  ASSERT_TRUE(store_->finalize_recording("r", done));

  Recording expected{"r",   "title r", "both", RecordingStatus::ready, 100, 900, uint64_t{1} << 63,
                     "/rec/r", "/rec/r/mixed.wav", 4096, std::nullopt,
                     {{"mic", "/rec/r/mic.wav", 16000, 123}, {"system", "/rec/r/system.wav", 16000, 321}},
                     std::nullopt};
  EXPECT_EQ(store_->get_recording("r").value(), expected);

  // Finalizing again replaces the tracks; an empty list leaves none.
  ASSERT_TRUE(store_->finalize_recording("r", FinishedRecording{}));
  // The first call left two tracks, so an empty list here shows that the old ones were removed and
  // not merely added to.
  EXPECT_TRUE(store_->load_tracks("r").value().empty());
  EXPECT_EQ(store_->get_recording("r").value()->status, RecordingStatus::ready);
}

TEST_F(RecordingsTest, FailedFinalizeRollsBackAndTheStoreStaysUsable) {
  insert("r", 100, std::nullopt);
  // A good first state to fall back to: ended_at 5 and one track at /a. The failing call uses 9
  // and other paths, so anything it left behind would be visible.
  ASSERT_TRUE(store_->finalize_recording("r", {{{"mic", "/a", 16000, 1}}, std::nullopt, 5, 5, 5}));
  // Two tracks with one source violate the primary key after the row was already updated.
  auto clash = store_->finalize_recording(
      "r", {{{"mic", "/b", 16000, 2}, {"mic", "/c", 16000, 3}}, "/m", 9, 9, 9});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), StoreError::Kind::Database);
  auto after = store_->get_recording("r").value();
  // 5 and not 9 shows that the row update was undone. The single track at /a shows that the DELETE
  // of the old tracks was undone with it.
  EXPECT_EQ(after->ended_at, 5);
  ASSERT_EQ(after->tracks.size(), 1u);
  EXPECT_EQ(after->tracks[0].path, "/a");

  // An unknown id must fail at the row update, before its track is inserted; load_tracks then
  // finds no track without a recording.
  auto missing = store_->finalize_recording("nope", {{{"mic", "/x", 16000, 1}}, std::nullopt, 1, 1, 1});
  ASSERT_FALSE(missing);
  // The message is compared word for word, so changing its wording means changing it here and in
  // the ownership test.
  EXPECT_EQ(missing.error().display(), "找不到记录:nope");
  EXPECT_TRUE(store_->load_tracks("nope").value().empty());

  // The connection is not left inside a transaction: later writes commit.
  ASSERT_TRUE(store_->rename_recording("r", "renamed"));
  EXPECT_EQ(store_->get_recording("r").value()->title, "renamed");
}

TEST_F(RecordingsTest, SingleRowUpdatesAnswerNotFoundForMissingIds) {
  insert("r", 1, std::nullopt);
  // One operation under a name for the trace, so the four methods go through the same checks.
  struct Case {
    const char* name;
    std::function<expected<void, StoreError>(Store&, std::string_view)> op;
  };
  const Case cases[] = {
      {"status", [](Store& s, std::string_view id) { return s.set_recording_status(id, RecordingStatus::ready, {}); }},
      {"mixed file", [](Store& s, std::string_view id) { return s.set_mixed_file(id, "/m.mp3", 7); }},
      {"rename", [](Store& s, std::string_view id) { return s.rename_recording(id, "t"); }},
      {"folder", [](Store& s, std::string_view id) { return s.set_recording_folder(id, "f1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run on the existing row first, which shows that the NotFound that follows comes from the id
    // and not from the operation.
    EXPECT_TRUE(c.op(*store_, "r"));
    auto missing = c.op(*store_, "ghost");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), StoreError::NotFound("ghost"));
  }
  // All four operations wrote to this one row. Path, size and folder are all still there, so none
  // of them overwrote the columns of another.
  auto r = store_->get_recording("r").value().value();
  EXPECT_EQ(r.mixed_path, "/m.mp3");
  EXPECT_EQ(r.size_bytes, 7u);
  EXPECT_EQ(r.folder_id, "f1");

  ASSERT_TRUE(store_->set_recording_status("r", RecordingStatus::failed, "boom"));
  // Moving on without an error text must remove "boom". The folder below is cleared by nullopt in
  // the same way.
  ASSERT_TRUE(store_->set_recording_status("r", RecordingStatus::recovering, std::nullopt));
  EXPECT_EQ(store_->get_recording("r").value()->error, std::nullopt);
  ASSERT_TRUE(store_->set_recording_folder("r", std::nullopt));
  EXPECT_EQ(store_->get_recording("r").value()->folder_id, std::nullopt);
}

TEST_F(RecordingsTest, ChangeStatusIsACompareAndSet) {
  insert("r", 10, std::nullopt);
  ASSERT_TRUE(store_->set_recording_status("r", RecordingStatus::recovering, "crash"));
  // The row is in 'recovering' as the caller expects, so the change goes through, and the absent
  // error wipes "crash".
  EXPECT_EQ(store_->change_recording_status("r", RecordingStatus::recovering, RecordingStatus::finalizing,
                                            std::nullopt),
            true);
  // The second caller finds the row moved on and changes nothing.
  EXPECT_EQ(store_->change_recording_status("r", RecordingStatus::recovering, RecordingStatus::failed, "late"),
            false);
  // Neither the status nor the text "late" of the refused call was written.
  auto r = store_->get_recording("r").value().value();
  EXPECT_EQ(r.status, RecordingStatus::finalizing);
  EXPECT_EQ(r.error, std::nullopt);
  // A missing id answers false here, where set_recording_status would return NotFound.
  EXPECT_EQ(store_->change_recording_status("ghost", RecordingStatus::recovering, RecordingStatus::ready,
                                            std::nullopt),
            false);
}

TEST_F(RecordingsTest, OwnershipRuleHidesOtherAccountsEverywhere) {
  insert("mine", 30, "alice");
  insert("free", 20, std::nullopt);
  insert("theirs", 10, "bob");
  // Every row is put in 'recovering' and given an upload, so the same three recordings appear in
  // each listing checked below and differ just by owner.
  for (const auto& id : {"mine", "free", "theirs"}) {
    ASSERT_TRUE(store_->set_recording_status(id, RecordingStatus::recovering, "crash"));
    ASSERT_TRUE(store_->enqueue_upload(id, 1));
  }

  // A user and the ids that user may see. Carol owns nothing and so must see the same as nobody at
  // all: the ownerless row.
  struct Case {
    UserId user;
    std::vector<std::string> visible;  // newest first
  };
  const Case cases[] = {{"alice", {"mine", "free"}}, {std::nullopt, {"free"}}, {"carol", {"free"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("(nobody)"));
    EXPECT_EQ(ids(store_->list_recordings_for_owner(c.user)), c.visible);
    auto recovering = ids(store_->list_recovering_for_owner(c.user));
    // The two listings sort in opposite directions, so the expected ids are read backwards.
    EXPECT_EQ(recovering, std::vector<std::string>(c.visible.rbegin(), c.visible.rend()));  // oldest first
    std::vector<std::string> uploads;
    auto tasks = store_->list_uploads_for_owner(c.user);
    ASSERT_TRUE(tasks);
    for (const auto& t : *tasks) uploads.push_back(t.recording_id);
    // The count together with the membership checks in the loop below pins down the exact set:
    // nothing extra, nothing twice. The order of uploads is not checked.
    EXPECT_EQ(uploads.size(), c.visible.size());
    for (const auto& id : {"mine", "free", "theirs"}) {
      bool visible = std::find(c.visible.begin(), c.visible.end(), id) != c.visible.end();
      EXPECT_EQ(store_->get_recording_for_owner(id, c.user).value().has_value(), visible) << id;
      EXPECT_EQ(store_->ensure_recording_owned(id, c.user).has_value(), visible) << id;
      EXPECT_EQ(std::find(uploads.begin(), uploads.end(), id) != uploads.end(), visible) << id;
    }
  }
  auto foreign = store_->ensure_recording_owned("theirs", "alice");
  ASSERT_FALSE(foreign);
  // Bob's recording exists, yet alice gets the same message as for an id that was never stored.
  EXPECT_EQ(foreign.error().display(), "找不到记录:theirs");
  // The listings without a user apply no ownership rule and show all three.
  EXPECT_EQ(ids(store_->list_recordings()), (std::vector<std::string>{"mine", "free", "theirs"}));
  EXPECT_EQ(store_->list_uploads().value().size(), 3u);

  // Claiming gives only the ownerless row away.
  EXPECT_EQ(store_->claim_ownerless_recordings("alice").value(), 1u);
  // Alice's claim left no ownerless row, so carol's comes to 0 and takes nothing from alice.
  EXPECT_EQ(store_->claim_ownerless_recordings("carol").value(), 0u);
  EXPECT_EQ(ids(store_->list_recordings_for_owner("alice")), (std::vector<std::string>{"mine", "free"}));
  // Bob could see "free" until alice claimed it. Alice's own list stays the same, since she saw it
  // before too.
  EXPECT_EQ(ids(store_->list_recordings_for_owner("bob")), std::vector<std::string>{"theirs"});
}

TEST_F(RecordingsTest, EveryListingCarriesEachRecordingsOwnTracksInSourceOrder) {
  // Ids that sort differently from the listing order, owners mixed, some recordings without tracks.
  const struct {
    const char* id;
    int64_t started_at;
    UserId owner;
    int tracks;
  } rows[] = {{"b", 10, "alice", 2}, {"a", 30, std::nullopt, 1}, {"c", 20, "bob", 2}, {"d", 40, "alice", 0},
              {"e", 50, "alice", 2}};
  for (const auto& r : rows) {
    insert(r.id, r.started_at, r.owner);
    FinishedRecording done;
    done.duration_ms = 1;
    // System is inserted ahead of mic, so the order expected later cannot simply be the order of
    // insertion.
    if (r.tracks == 2) done.tracks.push_back({"system", std::string("/s/") + r.id, 16000, 2});
    if (r.tracks >= 1) done.tracks.push_back({"mic", std::string("/m/") + r.id, 16000, 1});
    ASSERT_TRUE(store_->finalize_recording(r.id, done));
  }
  // Has to follow finalize_recording, which sets the status to ready.
  ASSERT_TRUE(store_->set_recording_status("e", RecordingStatus::recovering, "crash"));
  const std::vector<std::function<expected<std::vector<Recording>, StoreError>()>> listings = {
      [&] { return store_->list_recordings(); },
      [&] { return store_->list_recordings_for_owner("alice"); },
      [&] { return store_->list_recordings_for_owner(std::nullopt); },
      [&] { return store_->list_recovering_for_owner("alice"); },
  };
  // By start time, newest first: e 50, d 40, a 30, c 20, b 10. Alice does not see bob's c, nobody
  // sees just the ownerless a, and e alone is recovering.
  const std::vector<std::vector<std::string>> expected_ids = {
      {"e", "d", "a", "c", "b"}, {"e", "d", "a", "b"}, {"a"}, {"e"}};
  for (std::size_t i = 0; i < listings.size(); ++i) {
    SCOPED_TRACE(i);
    auto listed = listings[i]();
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(listed), expected_ids[i]);
    for (const auto& r : *listed) {
      // The listing sorts its tracks in C++ while load_tracks has SQLite order them, so this also
      // holds the two orders to each other.
      EXPECT_EQ(r.tracks, store_->load_tracks(r.id).value()) << r.id;
      EXPECT_EQ(r.tracks.size(), r.id == "d" ? 0u : r.id == "a" ? 1u : 2u) << r.id;
      // The path is made of the source's first letter and the recording's id, as in "/m/b", so a
      // track attached to the wrong recording is caught.
      for (const auto& t : r.tracks) EXPECT_EQ(t.path, "/" + t.source.substr(0, 1) + "/" + r.id);
      if (!r.tracks.empty()) {
        EXPECT_EQ(r.tracks.front().source, "mic") << r.id;  // mic sorts before system
      }
    }
  }
  ASSERT_TRUE(store_->get_recording("c").value());
  EXPECT_EQ(store_->get_recording("c").value()->tracks.size(), 2u);
}

TEST_F(RecordingsTest, AListingInPartsIsTheListingCutInOrder) {
  // Alice sees five of these six. The two ownerless ones, b and f, are deleted at the end to leave
  // nobody with an empty listing.
  for (const auto& [id, owner] : std::vector<std::pair<std::string, UserId>>{
           {"a", "alice"}, {"b", std::nullopt}, {"c", "bob"}, {"d", "alice"}, {"e", "alice"}, {"f", std::nullopt}}) {
    // The letter's code serves as the time: 'a' is 97 and gives 197, 'f' gives 202. The listing,
    // newest first, therefore runs from f back to a.
    insert(id, 100 + id[0], owner);
    // Rows of different shapes, so that a row read into the storage of the one before keeps nothing of it.
    FinishedRecording done{{}, std::nullopt, 1, 1, 1};
    // a has no track, b and f have two and the others one. Only d gets a mixed file.
    if (id != "a") done.tracks.push_back({"mic", "/rec/" + id + "/mic.wav", 16000, 1});
    if (id == "b" || id == "f") done.tracks.push_back({"system", "/rec/" + id + "/system.wav", 16000, 1});
    if (id == "d") done.mixed_path = "/rec/d/mixed.wav";
    ASSERT_TRUE(store_->finalize_recording(id, done));
  }
  // Set after finalizing, which would have cleared it. e is then the one row with an error, and d,
  // listed right after it, must not inherit that text.
  ASSERT_TRUE(store_->set_recording_status("e", RecordingStatus::failed, "device lost"));
  const auto whole = store_->list_recordings_for_owner("alice").value();
  ASSERT_EQ(whole.size(), 5u);
  ASSERT_TRUE(whole[1].error && whole[2].mixed_path && whole[4].tracks.empty());  // e, d, a
  // Five rows in parts of two give 2, 2 and 1. With five the part is exactly full and no empty one
  // may follow; with nine it never fills and is handed over at the end.
  for (const auto& [part_size, sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {1, {1, 1, 1, 1, 1}}, {2, {2, 2, 1}}, {5, {5}}, {9, {5}}}) {
    SCOPED_TRACE(part_size);
    std::vector<std::size_t> got_sizes;
    std::vector<Recording> joined;
    ASSERT_TRUE(store_->list_recordings_for_owner("alice", part_size, [&](std::span<Recording> part) {
      got_sizes.push_back(part.size());
      // The rows are copied, as the next part is read into the same storage.
      joined.insert(joined.end(), part.begin(), part.end());
    }));
    EXPECT_EQ(got_sizes, sizes);
    // Compares every member with the whole listing, so a text or track left from an earlier row
    // shows up, above all at part size 1, where all rows share one slot.
    EXPECT_EQ(joined, whole);
  }
  std::size_t parts = 0;
  ASSERT_TRUE(store_->delete_recording("b"));
  ASSERT_TRUE(store_->delete_recording("f"));
  ASSERT_TRUE(store_->list_recordings_for_owner(std::nullopt, 2, [&](std::span<Recording>) { ++parts; }));
  EXPECT_EQ(parts, 0u);  // nothing listed, no part
}

// Reads a part back as the page's bridge does: each row's members by the keys, a [name, keys] key a list of
// rows, a [name, base] key a text given after the text of member `base` of its own row or the outer one.
json::Value records_of(const json::Value& keys, const json::Value& row, const json::Value& outer_keys,
                       const json::Value& outer) {
  // Looks up a value by its key: names and values are parallel lists, so the index of one serves
  // the other. Gives nullptr if no key matches.
  auto member = [](const json::Value& names, const json::Value& values, const json::Value& name) -> const json::Value* {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return &values[i];
    }
    return nullptr;
  };
  json::Value out = json::Value::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const json::Value& key = keys[i];
    const json::Value& value = row[i];
    if (key.is_string()) {
      out[key.get<std::string>()] = value;
    } else if (key[1].is_string()) {
      // The row's own members come first and the outer row's second. That is how a track's path
      // can build on a member that only its recording has.
      const json::Value* base = member(keys, row, key[1]);
      if (!base) base = member(outer_keys, outer, key[1]);
      // A string is the rest of the text after the base: "/data/rec/r1" and "/upload.mp3" make
      // "/data/rec/r1/upload.mp3". Null stays null. Anything else is taken as a list whose first
      // element is the full text, used without the base.
      out[key[0].get<std::string>()] = value.is_string() ? json::Value(base->get<std::string>() + value.get<std::string>())
                                       : value.is_null() ? value
                                                         : value[0];
    } else if (value.is_null()) {
      out[key[0].get<std::string>()] = value;
    } else {
      json::Value list = json::Value::array();
      // The current keys and row become the outer ones, so an inner row can reach one level up and
      // no further.
      for (const auto& inner : value) list.push_back(records_of(key[1], inner, keys, row));
      out[key[0].get<std::string>()] = list;
    }
  }
  return out;
}

TEST(RecordingsPart, IsTheJsonFormLessTheNamesAndTheFoldersPath) {
  // Among these, r2's track lies in "/data/rec/r2-other", which starts with the text of its folder
  // "/data/rec/r2" without being inside it. Comparing the bare prefix is not enough to tell them
  // apart.
  const std::vector<Recording> rows = {
      {"r1", "周会", "both", RecordingStatus::ready, 1700000000000, 1700000360000, 360000, "/data/rec/r1",
       "/data/rec/r1/upload.mp3", uint64_t{1} << 63, std::nullopt,
       {{"mic", "/data/rec/r1/mic.wav", 16000, 5760000}, {"system", "/data/rec/r1/system.wav", 16000, 5760000}},
       "folder-1"},
      // Files outside the folder, texts that need escaping, bytes that are not UTF-8, no end.
      {"r2", "tab\tquote\" back\\ \x01 bad \xff", "import", RecordingStatus::recovering, -5, std::nullopt, 0,
       "/data/rec/r2", "/elsewhere/r2.mp3", 0, "磁盘已满\n\"x\"", {{"mic", "/data/rec/r2-other/mic.wav", 8000, 0}},
       std::nullopt},
      // No files at all; a path that is its folder; an empty folder.
      {"r3", "", "mic", RecordingStatus::failed, 0, 0, 0, "/data/rec/r3", std::nullopt, 0, std::nullopt, {},
       std::nullopt},
      {"r4", "t", "system", RecordingStatus::finalizing, 1, 2, 3, "/data/rec/r4", "/data/rec/r4", 4, std::nullopt,
       {{"system", "/data/rec/r4/system.wav", 16000, 9}}, std::nullopt},
      {"r5", "t", "mic", RecordingStatus::recording, 1, 2, 3, "", "/x.mp3", 4, std::nullopt,
       {{"mic", "relative.wav", 16000, 9}}, std::nullopt},
  };
  // No row, a single row and several, so that the empty list and the separators between rows are
  // both covered.
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, rows.size()}) {
    SCOPED_TRACE(count);
    const std::span<const Recording> some(rows.data(), count);
    auto part = json::parse(recordings_part(some));
    ASSERT_TRUE(part) << part.error().message;
    json::Value decoded = json::Value::array();
    for (const auto& row : (*part)["rows"]) {
      // A top-level row has nothing around it, hence the two empty arrays: a base must be found
      // among its own members.
      decoded.push_back(records_of((*part)["keys"], row, json::Value::array(), json::Value::array()));
    }
    // The same members in the same order, with the same texts.
    EXPECT_EQ(json::dump(decoded), json::dump(json::write(std::vector<Recording>(some.begin(), some.end()))));
  }
}

TEST_F(RecordingsTest, UnfinishedAreEveryOwnersRecordingAndFinalizingOldestFirst) {
  insert("a", 3, "bob");
  insert("b", 1, std::nullopt);
  insert("c", 2, "alice");
  // The oldest of the four. Once set to 'recovering' it has to be missing from the result; if it
  // were listed, it would come first.
  insert("d", 0, std::nullopt);
  ASSERT_TRUE(store_->set_recording_status("c", RecordingStatus::finalizing, std::nullopt));
  ASSERT_TRUE(store_->set_recording_status("d", RecordingStatus::recovering, std::nullopt));
  // a and b keep the status 'recording' they were inserted with. The start times 1, 2 and 3 give
  // the order b, c, a across three owners.
  EXPECT_EQ(ids(store_->list_unfinished_recordings()), (std::vector<std::string>{"b", "c", "a"}));
}

// What the compression sweep still has to convert: only ready rows, every owner, whose mixed file is not
// already the converted one, judged by the path's last component exactly.
TEST_F(RecordingsTest, ReadyUnconvertedAreReadyRowsWhoseFileIsNotTheConvertedOne) {
  // Each entry differs from the plain "wav" case in one respect, and `listed` says whether it
  // still needs converting. "longer-name" is there for the slash in the comparison: its last ten
  // characters alone would match the converted name.
  struct Row {
    std::string id;
    RecordingStatus status;
    std::optional<std::string> mixed;
    bool listed;
  } rows[] = {
      {"wav", RecordingStatus::ready, "/rec/wav/mixed.wav", true},
      {"converted", RecordingStatus::ready, "/rec/converted/upload.mp3", false},
      {"bare-name", RecordingStatus::ready, "upload.mp3", false},
      {"other-case", RecordingStatus::ready, "/rec/other-case/UPLOAD.MP3", true},
      {"longer-name", RecordingStatus::ready, "/rec/longer-name/my-upload.mp3", true},
      {"part", RecordingStatus::ready, "/rec/part/upload.mp3.part", true},
      {"folder-named-so", RecordingStatus::ready, "/rec/upload.mp3/mixed.wav", true},
      {"pattern", RecordingStatus::ready, "/rec/pattern/upload_mp3", true},
      {"no-file", RecordingStatus::ready, std::nullopt, false},
      {"failed", RecordingStatus::failed, "/rec/failed/mixed.wav", false},
      {"recovering", RecordingStatus::recovering, "/rec/recovering/mixed.wav", false},
  };
  std::vector<std::string> expected;
  int64_t started = 1000;
  for (const auto& row : rows) {
    // The start time falls with each entry, so the newest-first listing returns them in table
    // order and `expected` can be filled as the loop goes. "wav" belongs to bob, the rest to
    // nobody, which shows that owners play no part.
    insert(row.id, --started, row.id == "wav" ? UserId("bob") : std::nullopt);
    FinishedRecording finished{{{"mic", "/rec/" + row.id + "/mic.wav", 16000, 1}}, row.mixed, 1, 1, 1};
    ASSERT_TRUE(store_->finalize_recording(row.id, finished));
    // Finalizing made every row ready, so the status under test has to be written afterwards.
    ASSERT_TRUE(store_->set_recording_status(row.id, row.status, std::nullopt));
    if (row.listed) expected.push_back(row.id);
  }
  auto listed = store_->list_ready_unconverted("upload.mp3");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(ids(listed), expected);
  // This listing carries its tracks as well. "wav" is in front because it has the latest start
  // time, 999.
  ASSERT_EQ(listed->front().tracks.size(), 1u);
  EXPECT_EQ(listed->front().tracks[0].path, "/rec/wav/mic.wav");
}

TEST_F(RecordingsTest, DeleteCascadesAndIgnoresMissingIds) {
  insert("r", 1, std::nullopt);
  ASSERT_TRUE(store_->finalize_recording("r", {{{"mic", "/a", 16000, 1}}, std::nullopt, 2, 1, 1}));
  ASSERT_TRUE(store_->enqueue_upload("r", 5));
  ASSERT_TRUE(store_->delete_recording("r"));
  // Deleting the same id a second time is still a success.
  ASSERT_TRUE(store_->delete_recording("r"));
  // Only the recording was deleted by name; its track and its queued upload must have gone with
  // it.
  EXPECT_TRUE(store_->load_tracks("r").value().empty());
  EXPECT_TRUE(store_->list_uploads().value().empty());
  EXPECT_FALSE(store_->get_recording("r").value().has_value());

  auto duplicate = store_->insert_recording({"x", "", "mic", "/x", 1}, std::nullopt);
  ASSERT_TRUE(duplicate);
  // A second insert with the same id has to fail as a database error and not replace the row.
  duplicate = store_->insert_recording({"x", "", "mic", "/x", 1}, std::nullopt);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), StoreError::Kind::Database);
}

TEST_F(RecordingsTest, RowsWrittenBehindTheStoresBack) {
  insert("odd", 1, std::nullopt);
  // A second connection to the same file, used to write values that the store's own methods would
  // not.
  testing::RawDb raw(dir_.path() / "mavren.db");
  // The status column has a check constraint, which must be off for 'archived' to get in. Reading
  // such an unknown status gives ready instead of an error.
  raw.exec("PRAGMA ignore_check_constraints = ON; UPDATE recording SET status = 'archived' WHERE id = 'odd'");
  EXPECT_EQ(store_->get_recording("odd").value()->status, RecordingStatus::ready);

  // A value of the wrong storage class fails the whole list; so does invalid UTF-8 and a sample rate out of range.
  const char* corruptions[] = {
      "UPDATE recording SET title = x'41' WHERE id = 'odd'",
      "UPDATE recording SET dir = CAST(x'ff' AS TEXT) WHERE id = 'odd'",
      "INSERT INTO recording_track VALUES ('odd', 'mic', '/m', 4294967296, 0)",
  };
  // A sound row beside the damaged one, so that a listing which just skipped the bad row would not
  // pass.
  insert("fine", 2, std::nullopt);
  for (const char* sql : corruptions) {
    SCOPED_TRACE(sql);
    // RELEASE of an outermost savepoint commits it, so the store's own connection sees the change.
    raw.exec("SAVEPOINT s");
    raw.exec(sql);
    raw.exec("RELEASE s");
    auto listed = store_->list_recordings();
    // x'41' is a blob although its byte is a letter, x'ff' is typed as text but is not UTF-8, and
    // 4294967296 is 2^32, one more than a 32-bit rate can hold. The first two fail in the
    // recording row, the third in the tracks query.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), StoreError::Kind::Database);
    // Repairs the row and removes the bad track, so the next corruption is tested alone. The
    // listing that follows shows that the failed one left the store usable.
    raw.exec("UPDATE recording SET title = 'ok', dir = '/ok' WHERE id = 'odd'; DELETE FROM recording_track");
    EXPECT_EQ(store_->list_recordings().value().size(), 2u);
  }
}

}  // namespace
}  // namespace mavren::store
