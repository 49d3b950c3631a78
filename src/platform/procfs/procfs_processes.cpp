/*
 * Turns the numbered directories under a /proc-like root into process records. list_processes
 * parses the stat file of each, and follows the exe link and reads the status file just for
 * processes it has not met before. Those answers stay in known_ between calls, checked against
 * start time and comm, so listing a known process again costs one file read. Failures travel as
 * empty optionals: a process that ends midway is left out or listed with gaps, and the others
 * still come through.
 */
#include "platform/procfs/procfs_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "common/text.h"
#include "common/unique_fd.h"

namespace mavren::platform::procfs {
namespace {

constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD
constexpr std::string_view kDeleted = " (deleted)";

// Succeeds only when the whole text is one number that fits T: for the unsigned types used here
// "12" passes, while "", "-1", " 12" and "12a" fail.
template <class T>
bool parse_number(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Plain reads: a process that ends while its file is read makes read() fail with ESRCH, which the stream
// library would throw out of its buffer.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // Reads on until read() returns 0, so text longer than the buffer is joined from several reads;
  // an error discards what was gathered instead of returning part of a file.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::uint32_t> parse_real_uid(std::string_view status) {
  constexpr std::string_view kUid = "Uid:";
  for (std::size_t at = 0; at < status.size();) {
    // A last line without a newline ends at the size of the text; at then becomes size + 1, which
    // ends the loop.
    const auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kUid)) continue;
    line.remove_prefix(kUid.size());
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    line.remove_prefix(first);
    std::uint32_t uid = 0;
    if (!parse_number(line.substr(0, line.find_first_of(" \t")), uid)) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  // open == 0 must be refused here, since open - 1 below would wrap around. For "12 (bash) S",
  // open is 3, so the pid is the first two characters and line[2] has to be the blank.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || open == 0) {
    return std::nullopt;
  }
  ProcStat stat;
  if (!parse_number(line.substr(0, open - 1), stat.pid) || line[open - 1] != ' ') return std::nullopt;
  stat.comm = std::string(line.substr(open + 1, close - open - 1));

  // Fields after the name, from the state (field 3) on; ppid is field 4, flags 9, starttime 22.
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  // Index i holds field i + 3, so the start time, field 22, is fields[19] and 20 entries are
  // enough.
  while (!rest.empty() && fields.size() < 20) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  if (!parse_number(fields[1], stat.ppid) || !parse_number(fields[6], stat.flags) ||
      !parse_number(fields[19], stat.start_time)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<std::string> read_exe_path(std::uint32_t pid, const std::filesystem::path& root) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(root / std::to_string(pid) / "exe", ec).string();
  if (ec || target.empty()) return std::nullopt;
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return text::lossy_utf8(target);
}

std::optional<std::uint32_t> read_real_uid(std::uint32_t pid, const std::filesystem::path& root) {
  const auto status = read_small_file(root / std::to_string(pid) / "status");
  return status ? parse_real_uid(*status) : std::nullopt;
}

ProcfsProcessSource::ProcfsProcessSource(std::filesystem::path root) : root_(std::move(root)) {}

std::uint32_t ProcfsProcessSource::own_pid() { return static_cast<std::uint32_t>(getpid()); }

std::uint32_t ProcfsProcessSource::own_uid() { return static_cast<std::uint32_t>(getuid()); }

std::vector<meeting::ProcessRecord> ProcfsProcessSource::list_processes() {
  std::vector<meeting::ProcessRecord> out;
  std::unordered_set<std::uint32_t> alive;
  std::error_code ec;
  // An unreadable root gives an empty list, and an error while advancing ends the loop with the
  // records gathered so far.
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::uint32_t pid = 0;
    if (!parse_number(it->path().filename().string(), pid)) continue;
    const auto text = read_small_file(it->path() / "stat");
    if (!text) continue;  // ended meanwhile
    const auto stat = parse_proc_stat(*text);
    if (!stat || stat->pid != pid || (stat->flags & kKernelThread)) continue;
    alive.insert(pid);

    auto known = known_.find(pid);
    // A failed read is remembered as well: path or uid then stays empty until the start time or
    // comm changes.
    if (known == known_.end() || known->second.start_time != stat->start_time || known->second.comm != stat->comm) {
      known = known_
                  .insert_or_assign(pid, Known{stat->start_time, stat->comm, read_exe_path(pid, root_),
                                               read_real_uid(pid, root_)})
                  .first;
    }
    const auto& path = known->second.path;
    std::string name;
    if (path) name = std::filesystem::path(*path).filename().string();
    if (name.empty()) name = text::lossy_utf8(stat->comm);
    out.push_back({pid, stat->ppid == 0 ? std::nullopt : std::optional<std::uint32_t>(stat->ppid), std::move(name),
                   path, known->second.uid});
  }
  // Without this, known_ would keep an entry for every pid ever listed.
  std::erase_if(known_, [&](const auto& k) { return !alive.contains(k.first); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace mavren::platform::procfs
