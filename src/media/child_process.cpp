#include "media/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace mavren::media {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The guardians that have not been reaped.
struct Registry {
  std::mutex mutex;  // guards guardians; held across fork() so a stop never misses one being made
  std::set<pid_t> guardians;
  std::atomic<bool> stopped{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

// What the forked side needs, prepared before fork().
struct Launch {
  const char* program;
  char* const* argv;
  char* const* envp;
  pid_t client;
  int out;
  int err;
  int report;
};

[[noreturn]] void report_and_exit(int fd, int error) {
  [[maybe_unused]] const auto n = ::write(fd, &error, sizeof error);
  ::_exit(127);
}

// The program itself, forked from the guardian: default signal handling, an empty mask, stdin from
// /dev/null, stdout and stderr on the pipes, the report pipe (closed by exec) as the only other descriptor.
[[noreturn]] void run_program(const Launch& launch) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Moved out of the way first: a pipe may have been given 0, 1 or 2 when the client runs without them.
  const int out = ::fcntl(launch.out, F_DUPFD, 10);
  const int err = ::fcntl(launch.err, F_DUPFD, 10);
  const int report = ::fcntl(launch.report, F_DUPFD, 10);
  const int null = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || report < 0 || null < 0) report_and_exit(launch.report, errno);
  if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0 ||
      ::dup2(report, 3) < 0) {
    report_and_exit(report, errno);
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.program, launch.argv, launch.envp);
  report_and_exit(3, errno);
}

// Kills the program's process group and reaps the program. WNOWAIT first: the zombie keeps the group's
// number from being handed out again until the group has been killed.
int end_program(pid_t program, bool kill_first) {
  if (kill_first) ::kill(-program, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  ::kill(-program, SIGKILL);  // whatever the program left running
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The guardian, forked from the client with every signal blocked. It starts the program in a process group
// of the program's own and waits for two things: the program's end, which it passes on as its own after
// killing what the program left in its group; or SIGTERM, sent by the client to stop the program and by
// the system when the thread that started the guardian ends (the client died, even by SIGKILL), upon which
// it kills the program's group, the program's own children included, and ends as killed.
[[noreturn]] void run_guardian(const Launch& launch) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != launch.client) ::_exit(127);  // the client is already gone
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);  // a client that ignores it would make the program unwaitable
  const pid_t program = ::_Fork();
  if (program < 0) report_and_exit(launch.report, errno);
  if (program == 0) {
    ::setpgid(0, 0);
    run_program(launch);
  }
  ::setpgid(program, program);
  ::close_range(0, ~0U, 0);  // nothing of the client's is kept open by the guardian
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  int status = 0;
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&wanted, &info) < 0) continue;
    if (info.si_signo == SIGTERM) {
      end_program(program, true);
      status = SIGKILL;  // as a wait status: killed by SIGKILL
      break;
    }
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(program), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == program) {
      status = end_program(program, false);
      break;
    }
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  // The same signal ends the guardian, so its owner sees what ended the program.
  const int sig = WTERMSIG(status);
  const struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the guardian is a copy of the client: never dump it
  ::sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

int waitpid_retry(pid_t pid, int* status, int flags) {
  int rc;
  do {
    rc = ::waitpid(pid, status, flags);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

long read_some(int fd, char* buffer, std::size_t size) {
  long n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

expected<ChildProcess, std::error_code> ChildProcess::spawn(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
  if (registry().stopped.load()) return unexpected(std::make_error_code(std::errc::operation_canceled));
  int out[2];
  int err[2];
  int report[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(last_error());
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return unexpected(last_error());
  UniqueFd err_read(err[0]), err_write(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return unexpected(last_error());
  UniqueFd report_read(report[0]), report_write(report[1]);

  // Everything the forked side uses is made now: after fork() it may only make system calls.
  std::string program_text = program.native();
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  argv.reserve(owned.size() + 2);
  argv.push_back(program_text.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  const Launch launch{program_text.c_str(), argv.data(), environ, ::getpid(), out_write.get(), err_write.get(),
                      report_write.get()};

  // The guardian starts with every signal blocked, so none of this process's handlers can run in it.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = -1;
  int fork_error = 0;
  {
    std::lock_guard lock(registry().mutex);
    pid = ::_Fork();  // no fork handlers: the forked side runs none of the libraries' code
    if (pid < 0) fork_error = errno;
    if (pid == 0) run_guardian(launch);
    if (pid > 0) {
      registry().guardians.insert(pid);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return unexpected(std::error_code(fork_error, std::system_category()));

  ChildProcess child(pid, std::move(out_read), std::move(err_read));
  // The report pipe ends without a word once the program runs; a failure to start it arrives as its errno.
  report_write.reset();
  out_write.reset();
  err_write.reset();
  int start_error = 0;
  long got = 0;
  while (got < static_cast<long>(sizeof start_error)) {
    const long n = read_some(report_read.get(), reinterpret_cast<char*>(&start_error) + got,
                             sizeof start_error - static_cast<std::size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  if (got == static_cast<long>(sizeof start_error)) {
    child.kill_and_reap();
    return unexpected(std::error_code(start_error, std::system_category()));
  }
  return child;
}

void stop_all_child_processes() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.stopped.store(true);
  for (pid_t guardian : r.guardians) ::kill(guardian, SIGTERM);
}

bool child_processes_stopped() { return registry().stopped.load(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) kill_and_reap();
}

expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT keeps the child a zombie, so its group id cannot be reused while the group is cleared.
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return unexpected(last_error());
  if (info.si_pid == 0) return std::optional<int>();
  return kill_and_reap();
}

int ChildProcess::kill_and_reap() {
  if (status_) return *status_;
  {
    // Left in the registry until signalled and taken out under its lock, so a stop on another thread never
    // signals a pid that the system has already handed out again.
    std::lock_guard lock(registry().mutex);
    ::kill(pid_, SIGTERM);  // the guardian kills the program's group, reaps the program and ends
    registry().guardians.erase(pid_);
  }
  int status = 0;
  // Reaped elsewhere (SIGCHLD ignored): count it as killed, never as a clean exit.
  if (waitpid_retry(pid_, &status, 0) < 0) status = SIGKILL;
  status_ = status;
  return status;
}

std::pair<int, bool> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto ended = try_wait();
    if (!ended) return {kill_and_reap(), false};
    if (*ended) return {**ended, false};
    if (std::chrono::steady_clock::now() >= deadline) return {kill_and_reap(), true};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds timeout, std::size_t max_bytes,
                                                   const std::atomic<bool>* cancel) {
  // How often a cancel is looked for while the child is silent.
  constexpr std::chrono::milliseconds kCancelPoll{50};
  const auto cancelled = [cancel] { return (cancel != nullptr && cancel->load()) || child_processes_stopped(); };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto child = ChildProcess::spawn(program, args);
  if (!child) return unexpected(child.error());
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  CapturedRun run;
  char buffer[8192];
  while (out.get() >= 0 || err.get() >= 0) {
    if (cancelled()) {
      run.cancelled = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), kCancelPoll.count())));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    UniqueFd* streams[2] = {&out, &err};
    std::string* sinks[2] = {&run.out, &run.err};
    for (int i = 0; i < 2; ++i) {
      // A negative descriptor is skipped by poll and reports nothing.
      if (fds[i].revents == 0) continue;
      const long n = read_some(streams[i]->get(), buffer, sizeof buffer);
      if (n <= 0) {
        streams[i]->reset();
        continue;
      }
      const std::size_t room = max_bytes - std::min(max_bytes, sinks[i]->size());
      sinks[i]->append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  int status = 0;
  if (run.timed_out || run.cancelled) {
    status = child->kill_and_reap();
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto [s, timed_out] = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    status = s;
    run.timed_out = timed_out;
  }
  if (!run.timed_out && !run.cancelled) run.exit_code = exit_code_of(status);
  return run;
}

}  // namespace mavren::media
