/*
 * Wraps SQLite's C API in objects that own their handles and turn result codes into StoreError. A
 * Statement is prepared in its constructor, takes its values through the bind functions, moves
 * with step and hands out columns through typed readers; the first failure stays in error_ and
 * turns the later calls into no-ops. Statement and Transaction refer to the Connection they were
 * given, so it must outlive them and not be moved meanwhile. Transaction issues its BEGIN, COMMIT
 * and ROLLBACK through Connection::exec.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "common/text.h"

namespace mavren::store::sqlite {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

}  // namespace

// conn owns the handle as soon as SQLite fills it in, so each early return closes it through the
// destructor.
expected<Connection, StoreError> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  Connection conn;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &conn.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle is returned even on most failures; it carries the message.
    std::string text = conn.db_ ? sqlite3_errmsg(conn.db_) : sqlite3_errstr(rc);
    return make_unexpected(StoreError::Database(text));
  }
  sqlite3_extended_result_codes(conn.db_, 1);
  if (sqlite3_busy_timeout(conn.db_, busy_timeout_ms) != SQLITE_OK) {
    return make_unexpected(StoreError::Database(conn.last_error()));
  }
  return conn;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// Without the self-check, a self-move would close the handle and then keep the dangling pointer.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The v2 close tolerates statements not yet finalized: SQLite frees the connection after the
    // last of them.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// Each prepare compiles one statement and sets tail to where the next begins. Statements already
// run stay applied after a failure unless the caller opened a transaction, as run_migrations does.
expected<void, StoreError> Connection::exec(std::string_view sql) {
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = end;
    const char* start = next;
    int rc = sqlite3_prepare_v2(db_, start, static_cast<int>(end - start), &stmt, &tail);
    next = tail;
    // Blank text or a comment compiles to no statement and counts as success, such as the newline
    // after a migration's last semicolon.
    if (rc == SQLITE_OK && stmt) {
      do {
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      // Finalizing after a failed step reports that same error again, so last_error() below still
      // has its text.
      sqlite3_finalize(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      std::string statement(start, static_cast<size_t>(tail - start));
      return make_unexpected(StoreError::Database("`" + statement + "`: " + last_error()));
    }
  }
  return {};
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off from BEGIN until the transaction ends, including when SQLite ends it by
// itself.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Only the first statement in sql is compiled. If that fails, stmt_ stays null and the recorded
// error keeps the other calls away from it.
Statement::Statement(Connection& db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    fail_from_db();
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite would run with unbound parameters as NULL, so a mismatch is made an error. The count is
// the highest number used: a statement using ?1 twice takes one value.
bool Statement::check_parameter_count(int count) {
  int expected_count = sqlite3_bind_parameter_count(stmt_);
  if (count != expected_count) {
    fail("wrong number of parameters: " + std::to_string(count) + " given, statement has " +
         std::to_string(expected_count));
    return false;
  }
  return true;
}

void Statement::bind_null(int index) {
  if (ok() && sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail_from_db();
}

void Statement::bind_int(int index, int64_t value) {
  if (ok() && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail_from_db();
}

void Statement::bind_real(int index, double value) {
  if (ok() && sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) fail_from_db();
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not live until step.
void Statement::bind_text(int index, std::string_view value) {
  if (ok() && sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
                  SQLITE_OK) {
    fail_from_db();
  }
}

// False means either finished or failed; ok() or status() tells which. Stop at the first false,
// since SQLite starts a finished statement over when it is stepped again.
bool Statement::step() {
  if (!ok()) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail_from_db();
  return false;
}

expected<void, StoreError> Statement::run() {
  while (step()) {
  }
  return status();
}

// The count belongs to the connection, so read it before another statement changes rows.
int64_t Statement::changes() const { return sqlite3_changes64(db_.raw()); }

expected<void, StoreError> Statement::status() const {
  if (!ok()) return make_unexpected(*error_);
  return {};
}

// SQLite's column functions convert silently, reading the text '12' as the integer 12, so the
// storage class is compared first. A mismatch reads like "column 0 (value_json): expected text,
// found null".
bool Statement::column_is(int column, int type, const char* wanted) {
  if (!ok()) return false;
  int actual = sqlite3_column_type(stmt_, column);
  if (actual == type) return true;
  const char* name = sqlite3_column_name(stmt_, column);
  fail("column " + std::to_string(column) + " (" + (name ? name : "?") + "): expected " + wanted + ", found " +
       type_name(actual));
  return false;
}

std::string Statement::text(int column) { return std::string(text_view(column)); }

// nullopt stands for NULL and also for a statement that has failed, so check ok() before trusting
// it.
std::optional<std::string> Statement::optional_text(int column) {
  if (!ok() || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::string_view Statement::text_view(int column) {
  if (!column_is(column, SQLITE_TEXT, "text")) return {};
  auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after the text, as SQLite advises, and keeps any embedded NUL bytes.
  const std::string_view value(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!text::is_valid_utf8(value)) {
    fail("column " + std::to_string(column) + ": invalid UTF-8 text");
    return {};
  }
  return value;
}

std::optional<std::string_view> Statement::optional_text_view(int column) {
  if (!ok() || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text_view(column);
}

int64_t Statement::integer(int column) {
  if (!column_is(column, SQLITE_INTEGER, "integer")) return 0;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<int64_t> Statement::optional_integer(int column) {
  if (!ok() || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

// Without the test the cast would wrap: 4294967296 would become 0 and -1 would become 4294967295.
// A failed integer() gives 0, which passes the test and leaves the first error in place.
uint32_t Statement::u32_checked(int column) {
  int64_t value = integer(column);
  if (value < 0 || value > 4294967295LL) {
    fail("column " + std::to_string(column) + ": integer " + std::to_string(value) + " out of range for u32");
    return 0;
  }
  return static_cast<uint32_t>(value);
}

// Integers beyond 2^53 may be rounded by the conversion.
double Statement::real(int column) {
  if (ok() && sqlite3_column_type(stmt_, column) == SQLITE_INTEGER) {
    return static_cast<double>(sqlite3_column_int64(stmt_, column));
  }
  if (!column_is(column, SQLITE_FLOAT, "real")) return 0;
  return sqlite3_column_double(stmt_, column);
}

void Statement::fail(std::string text) {
  if (ok()) error_ = StoreError::Database(std::move(text));
}

// Call it directly after the failing SQLite call, before another call on the connection replaces
// the message.
void Statement::fail_from_db() { fail(db_.last_error()); }

expected<Transaction, StoreError> Transaction::begin(Connection& db) {
  // Every transaction of the store writes. Taking the write lock at once lets a busy file be waited out
  // with the busy time-out; a deferred one that read first could only fail when another connection wrote.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return make_unexpected(begun.error());
  return Transaction(db);
}

// db_ is null after a commit or a move, so a transaction is rolled back by its last holder only.
Transaction::~Transaction() {
  // SQLite may already have ended the transaction itself after some errors; roll back only if still inside.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

// A failed COMMIT keeps db_, leaving the rollback to the destructor. After a success db_ is null,
// so commit must not be called again.
expected<void, StoreError> Transaction::commit() {
  auto done = db_->exec("COMMIT");
  if (done) db_ = nullptr;
  return done;
}

}  // namespace mavren::store::sqlite
