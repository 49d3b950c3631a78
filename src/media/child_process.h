// Child processes for the ffmpeg runs: started from an argument vector (never a shell) in a process group of
// their own, stdin from /dev/null, stdout and stderr on pipes, no other descriptor inherited. Internal to
// the media module.
//
// Each child is a small guardian (a fork of the client that never execs) whose only child is the program, in
// a process group of the program's own. The guardian passes on the program's end as its own; asked to stop
// (SIGTERM), or when the thread that started it ends, it kills the program's whole group. So nothing a child
// started outlives the client, however the client ends.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace mavren::media {

using mavren::UniqueFd;

// Reads up to `size` bytes, retrying on EINTR. 0 at the end; -1 with errno on failure.
long read_some(int fd, char* buffer, std::size_t size);

// A started child. Owned by one thread; movable. Releasing one that has not been reaped kills its group and
// reaps it, so no child outlives its owner unwaited.
class ChildProcess {
 public:
  // Starts `program` (used as given, no PATH search) with argv[0] = `program` followed by `args`, inheriting
  // the environment and the working folder. Fails with the system's error when it cannot be started (missing
  // file, not executable, ...), and with operation_canceled once stop_all_child_processes() has run. The
  // calling thread must outlive the child (its end kills the child's group).
  static expected<ChildProcess, std::error_code> spawn(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The read ends of the child's stdout and stderr; each can be taken once.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Without blocking: none while the child runs; once it has ended, whatever is left of its process group
  // is killed (so nothing keeps the pipes open) and the child is reaped, and its wait status is answered.
  expected<std::optional<int>, std::error_code> try_wait();

  // Kills the child's whole process group (a failure is ignored) and reaps the child; answers its status.
  int kill_and_reap();

  // Waits up to `timeout` for the child to end; past it, kills and reaps it. Answers the status and
  // whether the limit was hit.
  std::pair<int, bool> wait_for(std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// The client's end: every child's process group is killed now and no child is started any more. Any thread.
void stop_all_child_processes();
// Whether stop_all_child_processes() has run.
bool child_processes_stopped();

// The exit code of a wait status, or none when the child ended by a signal.
std::optional<int> exit_code_of(int status);

// A short run whose whole output is wanted: both pipes read until their end or until `timeout` has passed
// since the start, or `cancel` (when given) is seen set, or stop_all_child_processes() has run; then the
// child's group is killed. Output beyond `max_bytes` per stream is read and dropped. Fails only when the
// child cannot be started.
struct CapturedRun {
  std::optional<int> exit_code;  // none when killed (timeout, cancel) or ended by a signal
  bool timed_out = false;
  bool cancelled = false;
  std::string out;
  std::string err;
};
expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout,
                                                   std::size_t max_bytes = std::size_t{1} << 20,
                                                   const std::atomic<bool>* cancel = nullptr);

}  // namespace mavren::media
