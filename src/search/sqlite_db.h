// A thin RAII layer over the SQLite C library for the index: a connection and a prepared statement whose
// first error sticks. Errors are SQLite's own texts. Neither class is thread-safe; the index serialises use.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mavren::search::sqlite {

class Db {
 public:
  // Read-write, created when missing, no SQLite mutex (callers serialise), extended result codes.
  static expected<Db, std::string> open(const std::filesystem::path& file, int busy_timeout_ms);

  Db() = default;
  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs every statement of `sql` in turn; the error names SQLite's text.
  expected<void, std::string> exec(std::string_view sql);
  std::string last_error() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// After a failure every later call does nothing and `step` answers false; check `ok()` once at the end.
// `reset` clears the error and the bindings, so one statement serves many runs.
class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& reset();
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, int64_t value);
  bool step();
  expected<void, std::string> run();

  int64_t integer(int column) const;
  bool is_null(int column) const;
  double real(int column) const;
  // Text or blob bytes, valid until the next step or reset.
  std::string_view bytes(int column) const;

  bool ok() const { return !error_.has_value(); }
  const std::string& error() const { return *error_; }
  expected<void, std::string> status() const;

 private:
  void fail_from_db();

  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace mavren::search::sqlite
