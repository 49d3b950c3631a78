// Test helpers for code that uses the store: a temporary folder and a second, raw SQLite connection with
// which tests build or inspect database files behind the store's back. Tests only.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mavren::store::testing {

using TempDir = mavren::test::TempDir;

// A plain connection of its own on a database file; throws on any failure (tests only).
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    // The client may still hold the file (a closing store checkpoints under a lock): wait as it would.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // The first column of the first row as text ("" when there is no row or it is NULL).
  std::string scalar(const std::string& sql) {
    std::string out;
    auto cb = [](void* target, int, char** values, char**) {
      if (values[0]) *static_cast<std::string*>(target) = values[0];
      return 1;  // first row only
    };
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), cb, &out, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK && rc != SQLITE_ABORT) throw std::runtime_error(sqlite3_errmsg(db_));
    return out;
  }

  sqlite3* raw() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets or clears the immutable flag, which denies writing even to root: an empty string, or why it could not.
inline std::string set_immutable(const std::filesystem::path& file, bool on) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("opening the file: ") + std::strerror(errno);
  int flags = 0;
  std::string reason;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    reason = std::string("reading its flags: ") + std::strerror(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) reason = std::string("setting its flags: ") + std::strerror(errno);
  }
  ::close(fd);
  return reason;
}

// The write-ahead log, shared-memory and journal files beside `file` (opening and reading make them).
inline std::vector<std::string> side_files(const std::filesystem::path& file) {
  std::vector<std::string> found;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (std::filesystem::exists(file.string() + suffix)) found.push_back(file.filename().string() + suffix);
  }
  return found;
}

}  // namespace mavren::store::testing
