#include "store/store.h"
#include "store/store_guard.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace mavren::store {
namespace {

// The migration number of each is its place in this list; user_version counts those applied.
constexpr std::array<std::string_view, Store::kSchemaVersion> kMigrations = {
    // 1
    R"sql(
CREATE TABLE recording (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL CHECK (mode IN ('mic', 'system', 'both')),
  status TEXT NOT NULL CHECK (status IN ('recording', 'recovering', 'finalizing', 'ready', 'failed')),
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  dir TEXT NOT NULL,
  mixed_path TEXT,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
CREATE INDEX idx_recording_started ON recording (started_at DESC);
CREATE INDEX idx_recording_status ON recording (status);
CREATE TABLE recording_track (
  recording_id TEXT NOT NULL REFERENCES recording (id) ON DELETE CASCADE,
  source TEXT NOT NULL CHECK (source IN ('mic', 'system')),
  path TEXT NOT NULL,
  sample_rate INTEGER NOT NULL DEFAULT 16000,
  samples INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (recording_id, source)
);
CREATE TABLE upload_task (
  recording_id TEXT PRIMARY KEY REFERENCES recording (id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK (state IN ('pending', 'uploading', 'processing', 'done', 'failed', 'cancelled')),
  progress REAL NOT NULL DEFAULT 0,
  remote_file_id TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);
)sql",
    // 2: widen the mode CHECK by SQLite's table-rebuild procedure (foreign keys are off meanwhile).
    R"sql(
CREATE TABLE recording_new (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL CHECK (mode IN ('mic', 'system', 'both', 'import')),
  status TEXT NOT NULL CHECK (status IN ('recording', 'recovering', 'finalizing', 'ready', 'failed')),
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  dir TEXT NOT NULL,
  mixed_path TEXT,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
INSERT INTO recording_new (id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path,
                           size_bytes, error)
  SELECT id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path, size_bytes, error
  FROM recording;
DROP TABLE recording;
ALTER TABLE recording_new RENAME TO recording;
CREATE INDEX idx_recording_started ON recording (started_at DESC);
CREATE INDEX idx_recording_status ON recording (status);
)sql",
    // 3
    R"sql(
CREATE TABLE replica (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  parent_id TEXT,
  title TEXT NOT NULL DEFAULT '',
  payload TEXT NOT NULL DEFAULT '{}',
  body TEXT,
  remote_updated_at INTEGER,
  synced_at INTEGER NOT NULL,
  locally_deleted INTEGER NOT NULL DEFAULT 0 CHECK (locally_deleted IN (0, 1)),
  PRIMARY KEY (kind, id)
);
CREATE INDEX idx_replica_parent ON replica (kind, parent_id);
CREATE TABLE outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  op TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL
);
CREATE INDEX idx_outbox_target ON outbox (kind, target_id, seq);
)sql",
    // 4
    R"sql(
CREATE TABLE audio_cache (
  file_id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  last_access INTEGER NOT NULL
);
CREATE INDEX idx_audio_cache_access ON audio_cache (last_access);
)sql",
    // 5
    R"sql(
ALTER TABLE recording ADD COLUMN owner TEXT;
CREATE INDEX idx_recording_owner ON recording (owner);
)sql",
    // 6
    R"sql(
ALTER TABLE recording ADD COLUMN folder_id TEXT;
)sql",
};

// After the rebuild of migration 2 every track and task must still point at a recording.
expected<void, StoreError> check_foreign_keys(sqlite::Connection& db) {
  sqlite::Statement check(db, "SELECT \"table\", rowid, parent, fkid FROM pragma_foreign_key_check");
  std::string violations;
  while (check.step()) {
    auto table = check.text(0);
    auto rowid = check.optional_integer(1);
    auto parent = check.text(2);
    auto fkid = check.integer(3);
    violations += (violations.empty() ? "" : "; ") + table + " rowid " +
                  (rowid ? std::to_string(*rowid) : std::string("?")) + " references a missing row of " +
                  parent + " (foreign key " + std::to_string(fkid) + ")";
  }
  if (!check.ok()) return make_unexpected(check.error());
  if (!violations.empty()) return make_unexpected(StoreError::Database("foreign key check failed: " + violations));
  return {};
}

expected<int64_t, StoreError> read_user_version(sqlite::Connection& db) {
  sqlite::Statement version(db, "PRAGMA user_version");
  int64_t value = version.step() ? version.integer(0) : 0;
  return version.result(value);
}

// Runs migrations current+1 .. kSchemaVersion in one transaction; any failure leaves the file as it was.
expected<void, StoreError> run_migrations(sqlite::Connection& db, int64_t current) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return make_unexpected(tx.error());
  for (int64_t number = current + 1; number <= Store::kSchemaVersion; ++number) {
    auto applied = db.exec(kMigrations[static_cast<size_t>(number - 1)]);
    if (applied && number == 2) applied = check_foreign_keys(db);
    if (!applied) {
      return make_unexpected(
          StoreError::Database("migration " + std::to_string(number) + ": " + applied.error().detail()));
    }
  }
  if (auto set = db.exec("PRAGMA user_version = " + std::to_string(Store::kSchemaVersion)); !set) return set;
  return tx->commit();
}

// SQLite opens a file it may not write (its mode, a read-only mount, the immutable flag) read-only without a
// word, and every write would then fail: such a file is refused, naming it and the cause.
expected<void, StoreError> refuse_read_only(sqlite::Connection& db) {
  if (sqlite3_db_readonly(db.raw(), "main") != 1) return {};
  const char* name = sqlite3_db_filename(db.raw(), "main");
  const std::string file = name ? name : "";
  // Why it is read-only, asked of the system the way SQLite asked: opening for writing changes nothing.
  std::string cause = "opened read-only";
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
  } else {
    cause = std::error_code(errno, std::generic_category()).message();
  }
  return make_unexpected(StoreError::Database(file + " 无法写入:" + cause));
}

}  // namespace

Store::Store(std::unique_ptr<sqlite::Connection> db) : db_(std::move(db)) {}

Store::~Store() = default;

expected<std::shared_ptr<Store>, StoreError> Store::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_unexpected(StoreError::Database(ec.message()));
  }
  auto db = sqlite::Connection::open(path, kBusyTimeoutMs);
  if (!db) return make_unexpected(db.error());
  // Before anything is read: reading a file in write-ahead-log mode makes its side files, and a refused
  // file is left as it was found.
  if (auto writable = refuse_read_only(*db); !writable) return make_unexpected(writable.error());
  if (auto migrated = migrate(*db); !migrated) return make_unexpected(migrated.error());
  return std::shared_ptr<Store>(new Store(std::make_unique<sqlite::Connection>(std::move(*db))));
}

expected<void, StoreError> Store::migrate(sqlite::Connection& db) {
  // Foreign keys stay off while migrating so that migration 2's rebuild cascades nothing; the pragma has no
  // effect inside a transaction, so it is set around it.
  if (auto off = db.exec("PRAGMA foreign_keys = OFF"); !off) return off;
  auto current = read_user_version(db);
  if (!current) return make_unexpected(current.error());
  if (*current > kSchemaVersion) {
    return make_unexpected(StoreError::Migration("database migration number " + std::to_string(*current) +
                                                 " is higher than the " + std::to_string(kSchemaVersion) +
                                                 " migrations known"));
  }
  if (*current < 0) {
    return make_unexpected(StoreError::Migration("database migration number " + std::to_string(*current) +
                                                 " is negative"));
  }
  if (*current < kSchemaVersion) {
    if (auto migrated = run_migrations(db, *current); !migrated) {
      return make_unexpected(StoreError::Migration(migrated.error().detail()));
    }
  }
  // Write-ahead logging is switched on only once the file is known to be ours and current: switching it
  // rewrites the file header, and a refused file must stay exactly as it was.
  if (auto wal = db.exec("PRAGMA journal_mode = WAL"); !wal) return wal;
  return db.exec("PRAGMA foreign_keys = ON");
}

}  // namespace mavren::store
