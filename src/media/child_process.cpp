#include "media/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace mavren::media {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// RAII over the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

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
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(last_error());
  UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return unexpected(last_error());
  UniqueFd err_read(err[0]), err_write(err[1]);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  // Descriptors that other code opened without O_CLOEXEC must not leak into the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Its own process group, so a cancel or a timeout reaches whatever the child started as well; default
  // signal handling and an empty mask whatever the calling thread has.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc != 0) return unexpected(std::error_code(rc, std::system_category()));

  std::string program_text = program.native();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return unexpected(std::error_code(rc, std::system_category()));
  return ChildProcess(pid, std::move(out_read), std::move(err_read));
}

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
  ::kill(-pid_, SIGKILL);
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
                                                   std::chrono::milliseconds timeout, std::size_t max_bytes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto child = ChildProcess::spawn(program, args);
  if (!child) return unexpected(child.error());
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  CapturedRun run;
  char buffer[8192];
  while (out.get() >= 0 || err.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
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
  if (run.timed_out) {
    status = child->kill_and_reap();
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto [s, timed_out] = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    status = s;
    run.timed_out = timed_out;
  }
  if (!run.timed_out) run.exit_code = exit_code_of(status);
  return run;
}

}  // namespace mavren::media
