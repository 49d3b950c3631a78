/*
 * Starts two helper servers as child processes and points this process's environment at them. Each
 * child reports where it can be reached as one line on its standard output, and start() waits for
 * that line before going on. The PIDs are kept in the session, whose destructor terminates and
 * reaps the children.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace mavren::test {
namespace {

// Starts `argv` with its standard output on a pipe and answers the PID and the first line it prints
// (within 20 s), or -1 and an empty line.
std::pair<pid_t, std::string> spawn_and_read_line(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves nothing behind
    // If the parent died before prctl took effect, no signal would ever come, so a changed parent
    // PID ends the child here.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // With the parent's write end closed, a child that exits early, even from a failed exec, gives
  // end of file instead of a wait until the deadline.
  close(fds[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a busy machine is slow
  while (pid > 0 && (line.empty() || line.back() != '\n')) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    char c;
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(fds[0], &c, 1) != 1) break;
    line += c;
  }
  close(fds[0]);
  if (line.empty() || line.back() != '\n') return {pid, ""};
  line.pop_back();
  return {pid, line};
}

void stop(pid_t pid) {
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so an
  // unstarted child must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 100 polls of 50 ms give about 5 s to exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

mavren::expected<std::unique_ptr<XSession>, std::string> XSession::start() {
  std::unique_ptr<XSession> session(new XSession());
  auto [xvfb, number] =
      spawn_and_read_line({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
  // Stored before the check, so an early return still stops the child through the destructor.
  session->xvfb_ = xvfb;
  if (number.empty()) return mavren::make_unexpected(std::string("Xvfb did not start"));
  session->display_ = ":" + number;
  auto [bus, address] = spawn_and_read_line({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
  session->bus_ = bus;
  if (address.empty()) return mavren::make_unexpected(std::string("dbus-daemon did not start"));
  session->bus_address_ = address;
  setenv("DISPLAY", session->display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", session->bus_address_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("NO_AT_BRIDGE", "1", 1);
  return session;
}

XSession::~XSession() {
  stop(bus_);
  stop(xvfb_);
}

}  // namespace mavren::test
