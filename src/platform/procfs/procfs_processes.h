// The process-list reader on /proc: ids, parents and start times from `stat`, executable paths from `exe`.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "meeting/platform.h"

namespace mavren::platform::procfs {

// The real user id from the text of /proc/<pid>/status (the first number of its "Uid:" line).
std::optional<std::uint32_t> parse_real_uid(std::string_view status);

// The fields of /proc/<pid>/stat that the reader uses. `comm` may hold blanks and parentheses: it runs
// from the first "(" to the last ")".
struct ProcStat {
  std::uint32_t pid = 0;
  std::string comm;
  std::uint32_t ppid = 0;
  std::uint64_t flags = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot
};
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The target of <root>/<pid>/exe without the " (deleted)" the kernel appends once the file is gone;
// none when it cannot be read (ended, or another user's process).
std::optional<std::string> read_exe_path(std::uint32_t pid, const std::filesystem::path& root = "/proc");

// The real user id of <root>/<pid>; none when it cannot be read (ended meanwhile).
std::optional<std::uint32_t> read_real_uid(std::uint32_t pid, const std::filesystem::path& root = "/proc");

// Owned by one detector; one thread at a time. Kernel threads are left out. A process's path and real user id
// are read once and remembered for its (pid, start time, comm): a reused pid, or an exec (which renames comm),
// reads them anew.
// The name is the executable's file name, or comm (at most 15 bytes) when the path is unknown.
class ProcfsProcessSource final : public meeting::ProcessSource {
 public:
  explicit ProcfsProcessSource(std::filesystem::path root = "/proc");

  std::uint32_t own_pid() override;
  std::uint32_t own_uid() override;
  // In ascending pid order.
  std::vector<meeting::ProcessRecord> list_processes() override;

 private:
  struct Known {
    std::uint64_t start_time = 0;
    std::string comm;
    std::optional<std::string> path;
    std::optional<std::uint32_t> uid;
  };
  const std::filesystem::path root_;
  std::unordered_map<std::uint32_t, Known> known_;
};

}  // namespace mavren::platform::procfs
