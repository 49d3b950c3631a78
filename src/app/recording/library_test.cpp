// The recordings library on a real store file and real folders: ownership, title and folder rules, the folder
// guard with links and look-alike siblings, and deletion.
#include "app/recording/library.h"

#include <map>

#include <gtest/gtest.h>

#include "app/recording/stop.h"
#include "app/testing.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using store::RecordingStatus;
using testing::LibraryFixture;

// Both the guard's own test and the delete tests expect this value, so a delete has to pass the
// guard's error on unchanged.
CommandError bad_path() { return CommandError::make("recording.bad_path", "路径不在录音目录内"); }

// Repeats a whole string, not a char: 会 takes three bytes in UTF-8, which std::string's fill
// constructor cannot repeat as a unit.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit applies after trimming: 200 characters with a blank at each end are 202 as sent and
// still pass, while 201 without blanks fail. Blanks inside a title stay, and a title that trims to
// nothing gets the same error as one that is too long.
TEST(LibraryRules, TitlesAreTrimmedOfUnicodeWhiteSpaceAndMeasuredInCharacters) {
  const CommandError bad = CommandError::make("recording.bad_title", "标题不能为空且不超过 200 个字符");
  struct Case {
    std::string title;
    expected<std::string, CommandError> want;
  } cases[] = {
      {"  周会  ", "周会"},
      {"\u3000\u00a0\t周会\u2029\n", "周会"},  // ideographic space, no-break space, paragraph separator
      {"a  b", "a  b"},
      {repeat("会", 200), repeat("会", 200)},  // 600 bytes, 200 characters
      {" " + repeat("会", 200) + " ", repeat("会", 200)},
      {repeat("会", 201), unexpected(bad)},
      {"", unexpected(bad)},
      {" \u3000 ", unexpected(bad)},
      {"\u200b", "\u200b"},  // a zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(checked_title(c.title), c.want) << c.title;
}

// Unlike a title, a folder id is never trimmed: its blanks only decide between clearing and
// keeping, so " f1 " keeps both of its spaces.
TEST(LibraryRules, FolderIdsOfOnlyBlanksClearTheFolderOthersAreKeptAsSent) {
  EXPECT_EQ(folder_of(std::nullopt), std::nullopt);
  EXPECT_EQ(folder_of(""), std::nullopt);
  EXPECT_EQ(folder_of(" \u3000 "), std::nullopt);
  EXPECT_EQ(folder_of(" f1 "), " f1 ");
}

// Adds the ends that the list, get and delete jobs take beside the store. The fixture is built
// anew for each test, so none sees another's.
class LibraryTest : public LibraryFixture {
 protected:
  UnwrittenEnds ends_;
};

// A signed-in account reaches its own rows and those without an owner; with nobody signed in, only
// the ownerless rows are listed.
TEST_F(LibraryTest, AnotherAccountsRecordingBehavesAsMissing) {
  add("mine", RecordingStatus::ready, "alice", std::nullopt, 3);
  add("nobodys", RecordingStatus::recovering, std::nullopt, std::nullopt, 2);
  add("bobs", RecordingStatus::recovering, "bob", std::nullopt, 1);
  // Keeps the order of the rows, so the comparisons below check which recordings are listed and in
  // what order.
  auto ids = [](const expected<std::vector<store::Recording>, CommandError>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows.value()) out.push_back(r.id);
    return out;
  };
  // The start times 3 and 2 put "mine" ahead of "nobodys": the newest comes first. "bobs" is left
  // out for its owner.
  EXPECT_EQ(ids(list_recordings_job(*store_, ends_, "alice")), (std::vector<std::string>{"mine", "nobodys"}));
  EXPECT_EQ(ids(list_recordings_job(*store_, ends_, std::nullopt)), std::vector<std::string>{"nobodys"});
  // "mine" is missing here because it is ready, "bobs" because it is another account's although it
  // is recovering.
  EXPECT_EQ(ids(list_recovering_job(*store_, ends_, "alice")), std::vector<std::string>{"nobodys"});

  // Reading a hidden recording succeeds with an empty value; the calls below that would change it
  // answer an error instead.
  EXPECT_EQ(get_recording_job(*store_, ends_, "alice", "bobs").value(), std::nullopt);
  EXPECT_EQ(get_recording_job(*store_, ends_, "alice", "mine")->value().id, "mine");
  const auto not_found = CommandError::make("store.not_found", "找不到记录:bobs");
  EXPECT_EQ(rename_recording_job(*store_, "alice", "bobs", "x").error(), not_found);
  EXPECT_EQ(set_folder_job(*store_, "alice", "bobs", "f").error(), not_found);
  // Delete's not-found error carries the bare id, without the prefix that rename and set_folder
  // put before it.
  EXPECT_EQ(delete_recording_job(*store_, ends_, "alice", "bobs", root()).error(),
            CommandError::make("store.not_found", "bobs"));
  // The refused calls must leave no trace: bob's folder, title and folder id are as add made them.
  EXPECT_TRUE(fs::exists(root() / "bobs"));
  EXPECT_EQ(row("bobs")->title, "title bobs");
  EXPECT_EQ(row("bobs")->folder_id, std::nullopt);

  // An ownerless recording can be changed by the signed-in account, just as it is listed for it.
  ASSERT_TRUE(rename_recording_job(*store_, "alice", "nobodys", "新标题"));
  ASSERT_TRUE(set_folder_job(*store_, "alice", "mine", " f1 "));
  EXPECT_EQ(row("nobodys")->title, "新标题");
  EXPECT_EQ(row("mine")->folder_id, " f1 ");
  ASSERT_TRUE(set_folder_job(*store_, "alice", "mine", std::nullopt));
  EXPECT_EQ(row("mine")->folder_id, std::nullopt);
}

TEST_F(LibraryTest, TheFolderGuardComparesCanonicalPathsComponentByComponent) {
  fs::create_directories(root() / "a" / "inner");
  // "recordings2" begins with the same characters as "recordings", so a test on the path's text
  // alone would take its child for one inside the root.
  fs::create_directories(data() / "recordings2" / "x");
  fs::create_directories(data() / "elsewhere");
  // By spelling out-link is inside the root, but it resolves outside; in-link resolves to a
  // sibling inside; root-link is a second name for the root itself.
  fs::create_directory_symlink(data() / "elsewhere", root() / "out-link");
  fs::create_directory_symlink(root() / "a", root() / "in-link");
  fs::create_directory_symlink(root(), data() / "root-link");

  // On success the guard answers the resolved path, not the one it was given: a/../a/inner comes
  // back as a/inner, and in-link as a.
  EXPECT_EQ(ensure_in_recordings_dir(root(), root() / "a"), fs::canonical(root() / "a"));
  EXPECT_EQ(ensure_in_recordings_dir(root(), root() / "a" / ".." / "a" / "inner"),
            fs::canonical(root() / "a" / "inner"));
  EXPECT_EQ(ensure_in_recordings_dir(root(), root() / "in-link"), fs::canonical(root() / "a"));
  // The root is resolved too; otherwise a root reached through a link would match none of its own
  // children.
  EXPECT_EQ(ensure_in_recordings_dir(data() / "root-link", root() / "a"), fs::canonical(root() / "a"));

  // The root is not inside itself, however it is spelled: accepting it would let one delete remove
  // every recording's folder.
  EXPECT_EQ(ensure_in_recordings_dir(root(), root()).error(), bad_path());
  EXPECT_EQ(ensure_in_recordings_dir(root(), root() / "a" / "..").error(), bad_path());
  EXPECT_EQ(ensure_in_recordings_dir(root(), data() / "recordings2" / "x").error(), bad_path());
  EXPECT_EQ(ensure_in_recordings_dir(root(), root() / "out-link").error(), bad_path());

  // Resolving needs both paths to exist, so a missing candidate or a missing root is an io error,
  // not bad_path. The text is taken from the standard library because it differs between
  // platforms.
  const auto missing = CommandError::make("io", std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(ensure_in_recordings_dir(root(), root() / "gone").error(), missing);
  EXPECT_EQ(ensure_in_recordings_dir(data() / "no-root", root() / "a").error(), missing);
}

TEST_F(LibraryTest, DeleteRemovesTheFolderThenTheRowAndNeverFollowsLinksInside) {
  auto r = add("r", RecordingStatus::ready);
  write_file(root() / "r" / "mixed.wav", 100);
  write_file(data() / "precious" / "keep.txt", 5);
  // The link has to go with the folder while keep.txt behind it survives, so the removal must
  // treat the link as an entry and not descend into it.
  fs::create_directory_symlink(data() / "precious", root() / "r" / "link-out");
  // A queued upload refers to the recording by id; the empty list at the end shows that the delete
  // clears it as well.
  ASSERT_TRUE(store_->enqueue_upload("r", 1));

  ASSERT_TRUE(delete_recording_job(*store_, ends_, std::nullopt, "r", root()));
  EXPECT_FALSE(fs::exists(root() / "r"));
  EXPECT_TRUE(fs::exists(data() / "precious" / "keep.txt"));
  EXPECT_EQ(row("r"), std::nullopt);
  EXPECT_TRUE(store_->list_uploads().value().empty());
}

// The stored path resolves to recordings/real, which is inside the root and passes. Removing the
// stored path as written would take away just the link and leave mic.wav on the disk, so the
// delete has to act on the path the guard returned.
TEST_F(LibraryTest, DeleteOfALinkedFolderRemovesTheCanonicalFolderThatPassedTheGuard) {
  write_file(root() / "real" / "mic.wav", 10);
  fs::create_directory_symlink(root() / "real", root() / "r");
  add("r", RecordingStatus::failed, std::nullopt, root() / "r");

  ASSERT_TRUE(delete_recording_job(*store_, ends_, std::nullopt, "r", root()));
  EXPECT_FALSE(fs::exists(root() / "real"));
  EXPECT_EQ(row("r"), std::nullopt);
}

// The three folders are a sibling with a similar name, the root itself and the root's parent;
// deleting either of the last two would take every recording along. The row must stay, since its
// files do.
TEST_F(LibraryTest, DeleteRefusesFoldersOutsideTheRecordingsFolderAndKeepsTheRow) {
  write_file(data() / "recordings2" / "r" / "mic.wav", 10);
  struct Case {
    std::string id;
    fs::path dir;
  } cases[] = {{"sibling", data() / "recordings2" / "r"}, {"root", root()}, {"parent", data()}};
  for (const auto& c : cases) {
    add(c.id, RecordingStatus::ready, std::nullopt, c.dir);
    EXPECT_EQ(delete_recording_job(*store_, ends_, std::nullopt, c.id, root()).error(), bad_path()) << c.id;
    EXPECT_TRUE(row(c.id)) << c.id;
  }
  EXPECT_TRUE(fs::exists(data() / "recordings2" / "r" / "mic.wav"));
}

TEST_F(LibraryTest, DeleteByStatusAndOfAFolderThatIsGone) {
  add("recording", RecordingStatus::recording);
  add("finalizing", RecordingStatus::finalizing);
  add("recovering", RecordingStatus::recovering);
  add("failed", RecordingStatus::failed);
  // Passing a folder explicitly keeps add from creating it. The guard alone answers io for a
  // missing folder, yet the delete must still succeed, or such a row could never be removed.
  add("gone", RecordingStatus::ready, std::nullopt, root() / "gone");
  const auto busy = CommandError::make("recording.in_progress", "正在录制或收尾,不能删除");
  EXPECT_EQ(delete_recording_job(*store_, ends_, std::nullopt, "recording", root()).error(), busy);
  EXPECT_EQ(delete_recording_job(*store_, ends_, std::nullopt, "finalizing", root()).error(), busy);
  EXPECT_TRUE(fs::exists(root() / "recording"));
  // Recovering and failed recordings can be deleted like ready ones; only recording and finalizing
  // are refused as busy.
  for (const char* id : {"recovering", "failed", "gone"}) {
    EXPECT_TRUE(delete_recording_job(*store_, ends_, std::nullopt, id, root())) << id;
    EXPECT_EQ(row(id), std::nullopt) << id;
  }
  EXPECT_EQ(delete_recording_job(*store_, ends_, std::nullopt, "ghost", root()).error(),
            CommandError::make("store.not_found", "ghost"));
}

// An interrupted recording is listed with the length its tracks hold (the longest one), not 0 until saved;
// a folder without tracks, or a recording that is not interrupted, keeps its stored length.
TEST_F(LibraryTest, InterruptedRecordingsAreListedWithTheLengthOfTheirTracks) {
  add("cut", RecordingStatus::recovering, "alice");
  // A second of sound is 2 * 16000 = 32000 bytes after the first 44, so 2304044 bytes give 72 s,
  // or 72000 ms, which wins over the 71 s of system.wav. write_file fills the file with 1s, header
  // included, so the length has to come from the file's size.
  write_file(root() / "cut" / "mic.wav", 44 + 2 * 16000 * 72);     // 72 s
  write_file(root() / "cut" / "system.wav", 44 + 2 * 16000 * 71);  // 71 s
  add("empty", RecordingStatus::recovering, "alice");
  add("running", RecordingStatus::recording, "alice");
  // Five seconds are on the disk, but the status is recording, so the stored 0 must be listed.
  write_file(root() / "running" / "mic.wav", 44 + 2 * 16000 * 5);
  std::map<std::string, std::uint64_t> want{{"cut", 72000}, {"empty", 0}, {"running", 0}};
  for (const auto& rows :
       {list_recordings_job(*store_, ends_, "alice"), list_recovering_job(*store_, ends_, "alice")}) {
    ASSERT_TRUE(rows) << rows.error().message;
    // at() throws for an id outside the map, so an unexpected row fails the test too.
    for (const auto& r : *rows) EXPECT_EQ(r.duration_ms, want.at(r.id)) << r.id;
  }
  EXPECT_EQ(fs::file_size(root() / "cut" / "mic.wav"), 44u + 2 * 16000 * 72);  // listing changes no file
}

// The parts a listing sends, as the bridge would take them.
class CollectedParts final : public AnswerParts {
 public:
  // Recorded apart from the parts, because the collected texts alone would not show whether the
  // listing was opened.
  void open() override { opened = true; }
  void send(std::string part) override { parts.push_back(std::move(part)); }

  bool opened = false;
  std::vector<std::string> parts;
};

// Sent in parts, the listing holds what the whole one holds, in its order, interrupted lengths included.
TEST_F(LibraryTest, AListingSentInPartsIsTheWholeListingInOrder) {
  // Start times 1000 to 1004 list r4 first and r0 fifth; "cut" at 500 comes last. "bobs" at 2000
  // would lead the list if its owner were ignored.
  for (int i = 0; i < 5; ++i) add("r" + std::to_string(i), RecordingStatus::ready, "alice", std::nullopt, 1000 + i);
  add("cut", RecordingStatus::recovering, "alice", std::nullopt, 500);
  write_file(root() / "cut" / "mic.wav", 44 + 2 * 16000 * 3);
  add("bobs", RecordingStatus::ready, "bob", std::nullopt, 2000);
  const auto whole = list_recordings_job(*store_, ends_, "alice").value();
  ASSERT_EQ(whole.size(), 6u);

  CollectedParts parts;
  // Six rows with a part size of 4 need two parts, so the order is also checked across the break
  // between them.
  auto sent = send_recordings_job(*store_, ends_, "alice", parts, 4);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, 2u);
  EXPECT_TRUE(parts.opened);
  const auto& got = parts.parts;
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::pair<std::string, std::uint64_t>> listed, wanted;
  for (const auto& r : whole) wanted.emplace_back(r.id, r.duration_ms);
  for (const auto& text : got) {
    auto part = json::parse(text);
    ASSERT_TRUE(part) << part.error().message;
    // Rows are sent as arrays without names, so these positions must follow the sender's column
    // order.
    for (const auto& row : (*part)["rows"]) listed.emplace_back(row[0], row[6]);  // id, durationMs
  }
  EXPECT_EQ(listed, wanted);
  // Checked against a fixed value, since the two listings would also agree if both gave 0 for the
  // interrupted recording.
  EXPECT_EQ(wanted.back(), (std::pair<std::string, std::uint64_t>{"cut", 3000}));
}

}  // namespace
}  // namespace mavren::app
