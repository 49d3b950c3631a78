// SQLite wrapped once: the connection, prepared statements with numbered parameters, and a transaction
// that rolls back on every path that does not commit. Internal to the store; none of these is thread-safe,
// the store's mutex serialises every use.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/result.h"
#include "store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mavren::store::sqlite {

class Connection {
 public:
  // Opens read-write, creating the file, URI names allowed, no SQLite mutex, extended result codes,
  // with the given busy time-out.
  static expected<Connection, StoreError> open(const std::filesystem::path& path, int busy_timeout_ms);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs each statement of `sql` in turn; a failure names the statement that failed and SQLite's text.
  expected<void, StoreError> exec(std::string_view sql);

  // SQLite's text for the last failure on this connection.
  std::string last_error() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement with a sticky first error: after a failure every later call does nothing, `step`
// answers false and readers answer empty values, so a caller checks `ok()` once at the end.
class Statement {
 public:
  Statement(Connection& db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order. The number of values must equal the statement's parameter count.
  // Texts bind as UTF-8 text, integers as 64-bit, floating values as REAL, bool as 0/1,
  // an empty optional or std::nullopt as NULL.
  template <class... Args>
  Statement& bind(const Args&... args) {
    if (ok() && check_parameter_count(sizeof...(Args))) {
      [[maybe_unused]] int index = 1;
      (bind_value(index++, args), ...);
    }
    return *this;
  }

  // Advances: true when a row is ready to read, false when done or failed.
  bool step();
  // Steps to the end, for statements that return no rows.
  expected<void, StoreError> run();
  // Rows changed by the last completed INSERT, UPDATE or DELETE.
  int64_t changes() const;

  // Column readers for the current row, by position. A value of another storage class than asked for,
  // invalid UTF-8 or an out-of-range integer fails the statement with Database.
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  // The same text in place, valid until the next step: for a reader that copies it into storage of its own.
  std::string_view text_view(int column);
  std::optional<std::string_view> optional_text_view(int column);
  int64_t integer(int column);
  std::optional<int64_t> optional_integer(int column);
  uint32_t u32_checked(int column);  // range-tested: 0 to 4294967295
  double real(int column);           // an INTEGER value is converted

  bool ok() const { return !error_.has_value(); }
  // The first error; only meaningful when !ok().
  const StoreError& error() const { return *error_; }
  // The value when the statement never failed, else its error.
  template <class T>
  expected<T, StoreError> result(T value) const {
    if (!ok()) return make_unexpected(*error_);
    return value;
  }
  expected<void, StoreError> status() const;

 private:
  bool check_parameter_count(int count);
  void bind_null(int index);
  void bind_int(int index, int64_t value);
  void bind_real(int index, double value);
  void bind_text(int index, std::string_view value);
  bool column_is(int column, int type, const char* wanted);
  void fail(std::string text);
  void fail_from_db();

  template <class T>
  void bind_value(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (requires { value.has_value(); *value; }) {
      if (value.has_value()) {
        bind_value(index, *value);
      } else {
        bind_null(index);
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_int(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      bind_int(index, static_cast<int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_real(index, value);
    } else {
      bind_text(index, std::string_view(value));
    }
  }

  Connection& db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<StoreError> error_;
};

// Runs a SELECT bound to `args` and reads every row with `read(Statement&)`. A list is all or nothing: the
// first row that fails to read fails the whole call.
template <class Read, class... Args>
auto select_all(Connection& db, std::string_view sql, Read read, const Args&... args)
    -> expected<std::vector<std::invoke_result_t<Read, Statement&>>, StoreError> {
  Statement select(db, sql);
  select.bind(args...);
  std::vector<std::invoke_result_t<Read, Statement&>> rows;
  while (select.step()) rows.push_back(read(select));
  return select.result(std::move(rows));
}

// BEGIN IMMEDIATE on construction (for write transactions: it waits for the busy time-out); ROLLBACK in the destructor unless committed (and only while the
// connection is still inside the transaction).
class Transaction {
 public:
  static expected<Transaction, StoreError> begin(Connection& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  expected<void, StoreError> commit();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_;
};

}  // namespace mavren::store::sqlite
