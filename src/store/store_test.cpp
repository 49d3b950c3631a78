// Opening, migrating and refusing database files; the busy time-out; error texts.
#include "store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/testing.h"

namespace mavren::store {
namespace {

using testing::RawDb;
using testing::TempDir;

// The schema as an older program wrote it, by hand.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE recording (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL CHECK (mode IN ('mic', 'system', 'both')),
  status TEXT NOT NULL CHECK (status IN ('recording', 'recovering', 'finalizing', 'ready', 'failed')),
  started_at INTEGER NOT NULL, ended_at INTEGER, duration_ms INTEGER NOT NULL DEFAULT 0, dir TEXT NOT NULL,
  mixed_path TEXT, size_bytes INTEGER NOT NULL DEFAULT 0, error TEXT);
CREATE INDEX idx_recording_started ON recording (started_at DESC);
CREATE INDEX idx_recording_status ON recording (status);
CREATE TABLE recording_track (recording_id TEXT NOT NULL REFERENCES recording (id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source IN ('mic', 'system')), path TEXT NOT NULL,
  sample_rate INTEGER NOT NULL DEFAULT 16000, samples INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (recording_id, source));
CREATE TABLE upload_task (recording_id TEXT PRIMARY KEY REFERENCES recording (id) ON DELETE CASCADE,
  state TEXT NOT NULL, progress REAL NOT NULL DEFAULT 0, remote_file_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, updated_at INTEGER NOT NULL);
CREATE TABLE setting (key TEXT PRIMARY KEY, value_json TEXT NOT NULL);
PRAGMA user_version = 1;
)sql";

// Version 3 adds the import mode (rebuilt table), the replica and the outbox.
constexpr const char* kVersion3Delta = R"sql(
PRAGMA writable_schema = ON;
UPDATE sqlite_schema SET sql = replace(sql, '''both'')', '''both'', ''import'')') WHERE name = 'recording';
PRAGMA writable_schema = OFF;
CREATE TABLE replica (kind TEXT NOT NULL, id TEXT NOT NULL, parent_id TEXT, title TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '{}', body TEXT, remote_updated_at INTEGER, synced_at INTEGER NOT NULL,
  locally_deleted INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (kind, id));
CREATE INDEX idx_replica_parent ON replica (kind, parent_id);
CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, target_id TEXT NOT NULL,
  op TEXT NOT NULL, payload TEXT NOT NULL DEFAULT '{}', state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, created_at INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL);
CREATE INDEX idx_outbox_target ON outbox (kind, target_id, seq);
PRAGMA user_version = 3;
)sql";

// These rows fit both older schemas, since version 3 leaves the columns of these tables as they
// were. The values agree with each other: r1 has 64000 samples at 16000 a second, which is 4 s,
// matching both duration_ms 4000 and the span from 1000 to 5000. r2 covers the empty title, the
// NULL columns, an error text and two tracks.
constexpr const char* kOldRows = R"sql(
INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path, size_bytes)
  VALUES ('r1', 'Standup', 'mic', 'ready', 1000, 5000, 4000, '/rec/r1', '/rec/r1/mic.wav', 128000),
         ('r2', '', 'both', 'failed', 2000, NULL, 0, '/rec/r2', NULL, 0);
UPDATE recording SET error = 'disk full' WHERE id = 'r2';
INSERT INTO recording_track VALUES ('r1', 'mic', '/rec/r1/mic.wav', 16000, 64000),
                                   ('r2', 'mic', '/rec/r2/mic.wav', 16000, 0),
                                   ('r2', 'system', '/rec/r2/system.wav', 16000, 0);
INSERT INTO upload_task VALUES ('r1', 'done', 1.0, 'remote-1', 2, NULL, 9000);
INSERT INTO setting VALUES ('widget.collapsed', 'true');
)sql";

// Answers the names as one comma-separated string. The inner query sorts them, so an expected list
// must be written in alphabetical order. The LIKE filter drops SQLite's own entries, such as the
// automatic index behind a text primary key or the sequence table that AUTOINCREMENT brings.
std::string names_of(RawDb& db, const char* type) {
  return db.scalar(std::string("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE type='") +
                   type + "' AND name NOT LIKE 'sqlite_%' ORDER BY name)");
}

TEST(StoreOpen, FreshFileGetsTheWholeSchemaInWalMode) {
  TempDir dir;
  // Nothing here creates the folders a and b, so opening has to make the missing parents itself.
  auto file = dir.path() / "a" / "b" / "mavren.db";
  auto store = Store::open(file);
  ASSERT_TRUE(store) << store.error().display();
  // A second, plain connection to the same file shows what is really stored, independent of the
  // store's own reading code.
  RawDb raw(file);
  EXPECT_EQ(raw.scalar("PRAGMA user_version"), "6");
  EXPECT_EQ(raw.scalar("PRAGMA journal_mode"), "wal");
  // A schema change has to be reflected here in four places: the version number, the table names,
  // the index names and the column order of recording.
  EXPECT_EQ(names_of(raw, "table"), "audio_cache,outbox,recording,recording_track,replica,setting,upload_task");
  EXPECT_EQ(names_of(raw, "index"),
            "idx_audio_cache_access,idx_outbox_target,idx_recording_owner,idx_recording_started,"
            "idx_recording_status,idx_replica_parent");
  EXPECT_EQ(raw.scalar("SELECT group_concat(name, ',') FROM pragma_table_info('recording')"),
            "id,title,mode,status,started_at,ended_at,duration_ms,dir,mixed_path,size_bytes,error,owner,folder_id");

  // Foreign keys are enforced on the store's connection: a track needs its recording.
  auto orphan = (*store)->finalize_recording("missing", FinishedRecording{});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), StoreError::Kind::NotFound);
  ASSERT_TRUE((*store)->insert_recording({"r", "t", "mic", "/d", 1}, std::nullopt));
  // The upload task exists only to be taken away again: deleting its recording must leave no row
  // behind, which the raw count confirms.
  ASSERT_TRUE((*store)->enqueue_upload("r", 5));
  ASSERT_TRUE((*store)->delete_recording("r"));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM upload_task"), "0");
  // An unknown recording surfaces differently here than in finalize_recording above: the insert is
  // refused by the database itself, so the kind is Database and not NotFound.
  auto no_recording = (*store)->enqueue_upload("nobody", 5);
  ASSERT_FALSE(no_recording);
  EXPECT_EQ(no_recording.error().kind(), StoreError::Kind::Database);
}

TEST(StoreOpen, ReopeningACurrentFileChangesNothing) {
  TempDir dir;
  auto file = dir.path() / "mavren.db";
  {
    // The inner scope closes the store before the bytes are read. In WAL mode the last connection
    // to close moves the log into the main file, so the snapshot includes the inserted row.
    auto store = Store::open(file);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->insert_recording({"r", "t", "mic", "/d", 1}, "alice"));
  }
  auto before = testing::file_bytes(file);
  auto again = Store::open(file);
  ASSERT_TRUE(again);
  // Compared while the second store is still open, so the check covers the opening alone and not
  // what a later close does.
  EXPECT_EQ(testing::file_bytes(file), before);
  auto listed = (*again)->list_recordings();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
}

TEST(StoreOpen, OlderFilesMigrateKeepingEveryRow) {
  // Version 1 has to pass through all the later schema changes, while version 3 starts partway and
  // already holds replica and outbox rows that must survive.
  for (int version : {1, 3}) {
    SCOPED_TRACE(version);
    TempDir dir;
    auto file = dir.path() / "old.db";
    {
      RawDb raw(file);
      raw.exec(kVersion1Schema);
      if (version == 3) {
        // The delta edits the stored CREATE TABLE text of recording in place: the list ending in
        // 'both') becomes one ending in 'both', 'import'). It runs while the tables are still
        // empty, before the old rows go in.
        raw.exec(kVersion3Delta);
        raw.exec("INSERT INTO replica (kind, id, title, payload, synced_at) VALUES ('note', 'n1', 'N', '{}', 7);"
                 "INSERT INTO outbox (kind, target_id, op, created_at, next_attempt_at) "
                 "VALUES ('note', 'n1', 'rename', 7, 7);");
      }
      // Runs for both versions and last, so the raw connection has written everything by the time
      // the scope closes it and the store opens the file.
      raw.exec(kOldRows);
    }
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().display();
    RawDb raw(file);
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), "6");
    // Both old recordings must count: the columns added later stay NULL for them instead of
    // receiving an invented value.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM recording WHERE owner IS NULL AND folder_id IS NULL"), "2");

    auto r1 = (*store)->get_recording("r1");
    // Two layers are checked: the outer result says whether the query worked, the inner optional
    // whether the recording exists.
    ASSERT_TRUE(r1 && *r1);
    // Filled by position, so a member added to or moved within Recording shifts these values. The
    // nullopt after 128000 is the error text, followed by the list with the single mic track.
    Recording expected{"r1",  "Standup", "mic",         RecordingStatus::ready,
                       1000,  5000,      4000,          "/rec/r1",
                       "/rec/r1/mic.wav", 128000, std::nullopt, {{"mic", "/rec/r1/mic.wav", 16000, 64000}},
                       std::nullopt};
    EXPECT_EQ(**r1, expected);
    auto r2 = (*store)->get_recording("r2");
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ((*r2)->error, "disk full");
    EXPECT_EQ((*r2)->tracks.size(), 2u);
    auto uploads = (*store)->list_uploads();
    ASSERT_TRUE(uploads);
    // Only r1 had an upload task, so one entry means that the migration neither lost nor
    // duplicated it.
    ASSERT_EQ(uploads->size(), 1u);
    EXPECT_EQ((*uploads)[0].remote_file_id, "remote-1");
    EXPECT_EQ((*store)->get_setting_text("widget.collapsed").value(), "true");
    // A version 1 file has no replica or outbox tables to carry over, so these rows exist only in
    // the version 3 round.
    if (version == 3) {
      EXPECT_EQ((*store)->outbox_count().value(), 1u);
      EXPECT_TRUE((*store)->replica_get("note", "n1").value().has_value());
    }

    // The widened CHECK admits imports and still refuses other modes.
    EXPECT_TRUE((*store)->insert_recording({"imp", "", "import", "/imp", 3}, std::nullopt));
    auto bad = (*store)->insert_recording({"bad", "", "video", "/bad", 3}, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StoreError::Kind::Database);
  }
}

// Each case spoils a valid version 1 file in one way, and opening must then fail as a migration
// error without leaving a trace in the file.
TEST(StoreOpen, RefusedFilesStayByteForByte) {
  struct Case {
    const char* name;
    const char* setup;
    // The user_version expected after the refusal, as text because the raw connection answers
    // scalars as strings.
    const char* version_after;
  };
  // The setup runs after the version 1 schema, so a user_version set here replaces the 1. Version
  // 7 is one above the current 6, and -2147483648 is the lowest value a signed 32-bit number
  // holds, whose negation would overflow. The orphan case keeps version 1: its track names a
  // recording that does not exist, and the whole migration must be undone.
  const Case cases[] = {
      {"newer than this program", "CREATE TABLE later (x); PRAGMA user_version = 7;", "7"},
      {"negative migration number", "PRAGMA user_version = -3;", "-3"},
      {"lowest migration number", "PRAGMA user_version = -2147483648;", "-2147483648"},
      {"orphan track fails the foreign-key check",
       "INSERT INTO recording_track VALUES ('ghost', 'mic', '/g/mic.wav', 16000, 0);", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.path() / "refused.db";
    {
      RawDb raw(file);
      raw.exec(kVersion1Schema);
      raw.exec(kOldRows);
      raw.exec(c.setup);
    }
    // Taken after the raw connection has closed, so its writes are complete and nothing else has
    // the file open.
    auto before = testing::file_bytes(file);
    auto store = Store::open(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Migration);
    EXPECT_TRUE(store.error().display().starts_with("迁移失败:")) << store.error().display();
    // This also limits the order of steps inside opening: switching a file from a rollback journal
    // to WAL mode rewrites its header, so doing that before the refusal would show up here.
    EXPECT_EQ(testing::file_bytes(file), before);
    // Opened only after the byte comparison, so that this connection cannot influence it.
    RawDb raw(file);
    EXPECT_EQ(raw.scalar("PRAGMA user_version"), c.version_after);
  }
}

TEST(StoreOpen, UnusableFolderIsADatabaseError) {
  TempDir dir;
  // A regular file stands where the path needs a folder, so the database's parent can be neither
  // created nor entered. This fails for root too, unlike a folder with restricted permissions.
  std::ofstream(dir.path() / "plain-file") << "x";
  auto store = Store::open(dir.path() / "plain-file" / "mavren.db");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Database);
  EXPECT_TRUE(store.error().display().starts_with("数据库错误:"));
}

TEST(StoreLocking, AnotherWriterMakesAnOperationWaitThenFail) {
  TempDir dir;
  auto file = dir.path() / "mavren.db";
  auto store = Store::open(file);
  ASSERT_TRUE(store);
  // A second connection in the same process competes for SQLite's write lock just as another
  // program would.
  RawDb other(file);

  // Held throughout: the operation waits out the 5 s time-out, then fails.
  other.exec("BEGIN IMMEDIATE");
  // BEGIN IMMEDIATE takes the write lock at once, without a write, so the lock is already held
  // when the clock starts. The steady clock does not jump when the system time is changed.
  auto start = std::chrono::steady_clock::now();
  auto blocked = (*store)->upsert_setting("k", "1");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), StoreError::Kind::Database);
  EXPECT_NE(blocked.error().detail().find("locked"), std::string::npos) << blocked.error().detail();
  // The bound lies 500 ms below the time-out to allow for coarse timing. There is no upper bound,
  // so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  // Released while the operation waits: it goes through.
  std::thread release([&] {
    // 300 ms is far below the 5 s time-out, so the waiting write still has ample time left when
    // the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  auto waited_out = (*store)->upsert_setting("k", "2");
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole process.
  release.join();
  ASSERT_TRUE(waited_out) << waited_out.error().display();
  EXPECT_EQ((*store)->get_setting_text("k").value(), "2");
}

// A transaction that reads and then writes while another connection writes must wait for it like any
// other write, not fail the moment it tries to write on a snapshot that has gone stale.
TEST(StoreLocking, ReadThenWriteTransactionsWaitForAnotherWriter) {
  using Setup = std::function<void(Store&)>;
  using Op = std::function<expected<void, StoreError>(Store&)>;
  // The operations answer different result types. This drops the value and keeps only success or
  // the error, so that they all fit the one Op signature.
  auto done = [](auto result) -> expected<void, StoreError> {
    if (!result) return make_unexpected(result.error());
    return {};
  };
  const ReplicaItem row{"doc", "d1", std::nullopt, "t", json::Value::object(), std::nullopt};
  struct Case {
    const char* name;
    Setup setup;
    Op op;
  };
  // Each setup leaves rows that its operation will find, because an operation with nothing to do
  // might read and never get as far as writing. The discard can name entry 1 because the file is
  // new and holds just the one pushed entry.
  const Case cases[] = {
      {"audio_cache_evict",
       [](Store& s) {
         ASSERT_TRUE(s.audio_cache_put("a", "/c/a.mp3", 10, 1));
         ASSERT_TRUE(s.audio_cache_put("b", "/c/b.mp3", 10, 2));
       },
       [&](Store& s) { return done(s.audio_cache_evict(0, std::nullopt)); }},
      {"replica_prune", [&](Store& s) { ASSERT_TRUE(s.replica_upsert(row, 1)); },
       [&](Store& s) { return done(s.replica_prune("doc", std::nullopt, {})); }},
      {"outbox_take", [](Store& s) { ASSERT_TRUE(s.outbox_enqueue("doc", "d1", "rename", json::Value::object(), 1)); },
       [&](Store& s) { return done(s.outbox_take(1)); }},
      {"outbox_discard",
       [&](Store& s) {
         // The replica row comes first, so the pushed delete refers to an item that exists
         // locally.
         ASSERT_TRUE(s.replica_upsert(row, 1));
         ASSERT_TRUE(s.outbox_push("doc", "d1", "delete", json::Value(nullptr), 1));
       },
       [&](Store& s) { return done(s.outbox_discard(1)); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto file = dir.path() / "replica.db";
    auto store = Store::open(file);
    ASSERT_TRUE(store);
    c.setup(**store);
    RawDb other(file);
    // The insert matters: a commit without changes would not outdate a snapshot, whereas this one
    // makes any snapshot read before it stale.
    other.exec("BEGIN IMMEDIATE; INSERT INTO setting VALUES ('other', '1')");
    expected<void, StoreError> result;
    // The thread writes result and the test reads it only after join, which orders the two
    // accesses without a lock.
    std::thread op([&] { result = c.op(**store); });
    // Gives the operation time to start and run into the held lock before the commit lets it go
    // on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
    op.join();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(result) << c.name << ": " << result.error().display();
  }
}

// Runs `check` in a child process (so that mounts and user changes stay there) and answers what it wrote.
std::string in_child(const std::function<std::string()>& check) {
  // Index 0 is the reading end and index 1 the writing end. Each process closes the end it does
  // not use; if the parent kept its writing end open, its read loop would never see the end of the
  // data.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    // An exception must not leave this block, or it would unwind into the child's copy of the test
    // runner. It becomes the answer instead. The child then leaves through _exit, which skips exit
    // handlers and the destructors of the copied objects, so the parent's temporary folder is not
    // removed from here.
    try {
      answer = check();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  // Reads until the child's end closes, and does so before waiting for the child: an answer larger
  // than the pipe's buffer would otherwise block the child in write while the parent waits for it
  // to exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // The wait reaps the child. Its status is not looked at, so a child that dies before writing
  // shows up as an empty answer.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return answer;
}

// The store is a local, so it is closed before the answer leaves the child. The later check for
// side files relies on that.
std::string open_and_check(const std::filesystem::path& file) {
  auto store = Store::open(file);
  return store ? "writable" : store.error().display();
}

// An empty string when `done`, else what failed and why (from errno).
std::string unless(bool done, const char* what) { return done ? "" : std::string(what) + ": " + std::strerror(errno); }

// A way of denying writes to the database file. Its fixture is made in a child process; where this machine
// cannot make it (no root, no mount rights in a container, a chroot whose root is no mount point, a file
// system without the flag), the case is skipped with that reason rather than failed.
struct Denial {
  // Also becomes the test's name suffix, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  // Runs in the child before the check: an empty string, or why this way is not available here.
  std::string (*deny)(const std::filesystem::path& file);
  // Null means that nothing is denied and the opening must succeed.
  const char* answer;  // the check's answer after the display prefix and the file's name
  void (*undo)(const std::filesystem::path& file) = nullptr;  // in the parent, so the folder can be removed
};

// GoogleTest finds this by argument-dependent lookup and prints the name; without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const Denial& denial, std::ostream* out) { *out << denial.name; }

class StoreOpenDenied : public ::testing::TestWithParam<Denial> {};

// The parent creates a good database and records its bytes, a child applies the denial and tries
// to open the file, and the parent then judges the child's answer and the state on disk.
TEST_P(StoreOpenDenied, AFileThatCannotBeWrittenIsRefusedNamingItAndTheCauseAndLeftAsFound) {
  const Denial& c = GetParam();
  TempDir dir;
  const auto file = dir.path() / "data" / "mavren.db";
  // The store is a temporary that is gone by the end of this statement, so the file is complete
  // and has no open connection when its bytes are taken.
  ASSERT_TRUE(Store::open(file));
  const std::string before = testing::file_bytes(file);
  // Marks an answer as the reason why the denial could not be made, so the parent can tell a skip
  // from a result of the check.
  constexpr std::string_view kUnavailable = "unavailable: ";
  const std::string answer = in_child([&]() -> std::string {
    if (auto reason = c.deny(file); !reason.empty()) return std::string(kUnavailable) + reason;
    return open_and_check(file);
  });
  // Runs before the skip, which returns from the test, and before the temporary folder is removed.
  // Undoing is needed where the denial outlives the child: the immutable flag belongs to the file
  // itself, while a mount disappears with the child's namespace.
  if (c.undo) c.undo(file);
  if (answer.starts_with(kUnavailable)) {
    GTEST_SKIP() << c.name << " cannot be made here: " << answer.substr(kUnavailable.size());
  }
  // For the read-only mount the full answer is the database prefix, the file's path, and then "
  // 无法写入:Read-only file system".
  EXPECT_EQ(answer, c.answer ? "数据库错误:" + file.string() + c.answer : "writable");
  EXPECT_EQ(testing::file_bytes(file), before);
  // A refused opening must not leave a journal or similar file beside the database either.
  EXPECT_EQ(testing::side_files(file), std::vector<std::string>{});
}

// The writable case is the control: it takes the same route through the child with nothing denied,
// so a refusal in the other cases comes from the denial and not from the fork.
INSTANTIATE_TEST_SUITE_P(
    Ways, StoreOpenDenied,
    ::testing::Values(
        Denial{"writable", [](const std::filesystem::path&) { return std::string(); }, nullptr},
        // The mounts are made private first, so that the bind mount stays in the child's namespace.
        Denial{"read_only_bind_mount",
               [](const std::filesystem::path& file) {
                 // Each later step runs only while reason is still empty, so the first failure is
                 // the one reported, with its own errno.
                 std::string reason = unless(::unshare(CLONE_NEWNS) == 0, "a mount namespace of its own");
                 if (reason.empty()) {
                   reason = unless(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0,
                                   "making the mounts private");
                 }
                 if (reason.empty()) {
                   // Binding the file onto itself turns it into a mount of its own, so it can be
                   // made read-only without touching its folder.
                   reason = unless(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0,
                                   "binding the file onto itself");
                 }
                 if (reason.empty()) {
                   // A separate step because Linux ignores the read-only flag when a bind mount is
                   // first made; it takes effect on a remount.
                   reason = unless(
                       ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                       "making the binding read-only");
                 }
                 return reason;
               },
               " 无法写入:Read-only file system"},
        Denial{"mode_0444_for_its_owner_not_root",
               [](const std::filesystem::path& file) {
                 // For a file at tmp/data/mavren.db this opens tmp for entering and data for
                 // writing, which leaves the file's own 0444 as the only obstacle.
                 std::filesystem::permissions(file.parent_path().parent_path(), std::filesystem::perms(0755));
                 std::filesystem::permissions(file.parent_path(), std::filesystem::perms(0777));
                 std::filesystem::permissions(file, std::filesystem::perms(0444));
                 // Done while still root, since an ordinary user may not give files away.
                 std::string reason = unless(::chown(file.c_str(), 65534, 65534) == 0, "giving the file to nobody");
                 // The group goes first: once the user id is dropped, the process no longer has
                 // the right to change its group. Dropping root is essential, because root is not
                 // bound by the mode bits.
                 if (reason.empty()) reason = unless(::setgid(65534) == 0 && ::setuid(65534) == 0, "becoming nobody");
                 // Only the file's mode may stand in the way: a temporary folder below one that nobody may
                 // not enter would refuse the opening itself.
                 if (reason.empty()) {
                   // access judges by the real user id, which setuid has changed along with the
                   // effective one when called as root.
                   reason = unless(::access(file.parent_path().c_str(), W_OK | X_OK) == 0,
                                   "reaching its folder as nobody");
                 }
                 return reason;
               },
               " 无法写入:Permission denied"},
        // The immutable flag denies root as well.
        Denial{"immutable_flag", [](const std::filesystem::path& file) { return testing::set_immutable(file, true); },
               " 无法写入:Operation not permitted",
               [](const std::filesystem::path& file) { testing::set_immutable(file, false); }}),
    [](const ::testing::TestParamInfo<Denial>& info) { return std::string(info.param.name); });

TEST(StoreError, DisplayTextsAndCommandErrors) {
  struct Case {
    StoreError error;
    const char* code;
    const char* message;
  };
  // One case per kind, in enum order, so a code table out of step with the enum fails here. The
  // messages are written out in full instead of being built from display().
  const Case cases[] = {
      {StoreError::Database("disk I/O error"), "store.db", "数据库错误:disk I/O error"},
      {StoreError::Migration("too new"), "store.migration", "迁移失败:too new"},
      {StoreError::Json("bad"), "store.json", "JSON 编解码失败:bad"},
      {StoreError::NotFound("outbox/7"), "store.not_found", "找不到记录:outbox/7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.message);
    EXPECT_EQ(store_error_to_command_error(c.error), CommandError::make(c.code, c.message));
  }
}

}  // namespace
}  // namespace mavren::store
