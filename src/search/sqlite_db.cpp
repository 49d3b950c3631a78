/*
 * Opens a SQLite connection and runs SQL on it, either as a script of several statements or
 * through one prepared statement that is bound, stepped and read by column. A statement keeps the
 * first error text it meets and skips binds and steps while it holds one, so a chain of calls can
 * be checked once at its end. It refers to its connection by reference, so that object must stay
 * in place and outlive it.
 */
#include "search/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace mavren::search::sqlite {

expected<Db, std::string> Db::open(const std::filesystem::path& file, int busy_timeout_ms) {
  Db db;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db.db_, flags, nullptr);
  // A failed open usually still yields a handle: its message is copied out first, then the
  // destructor of `db` closes it. Without a handle only the result code can be described.
  if (rc != SQLITE_OK) return make_unexpected(db.db_ ? db.last_error() : std::string(sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(db.db_, 1);
  if (sqlite3_busy_timeout(db.db_, busy_timeout_ms) != SQLITE_OK) return make_unexpected(db.last_error());
  return db;
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

expected<void, std::string> Db::exec(std::string_view sql) {
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = end;
    int rc = sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &stmt, &tail);
    next = tail;
    // A piece holding only white space or a comment compiles to OK with a null statement, so there
    // is nothing to step.
    if (rc == SQLITE_OK && stmt) {
      do {
        rc = sqlite3_step(stmt);
      } while (rc == SQLITE_ROW);
      sqlite3_finalize(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) return make_unexpected(last_error());
  }
  return {};
}

std::string Db::last_error() const { return sqlite3_errmsg(db_); }

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Stmt::Stmt(Db& db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v3(db.raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK) {
    fail_from_db();
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::reset() {
  // A statement that never compiled has no handle, so its error survives a reset.
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    error_.reset();
  }
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  if (ok() && sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
                  SQLITE_OK) {
    fail_from_db();
  }
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  if (ok() && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail_from_db();
  return *this;
}

bool Stmt::step() {
  if (!ok()) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail_from_db();
  return false;
}

expected<void, std::string> Stmt::run() {
  while (step()) {
  }
  return status();
}

int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

double Stmt::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Stmt::bytes(int column) const {
  auto data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  // A zero-length blob also comes back as a null pointer, so it reads like NULL here; `is_null`
  // tells them apart.
  return data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

expected<void, std::string> Stmt::status() const {
  if (!ok()) return make_unexpected(*error_);
  return {};
}

void Stmt::fail_from_db() {
  if (ok()) error_ = db_.last_error();
}

}  // namespace mavren::search::sqlite
