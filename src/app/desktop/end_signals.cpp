#include "app/desktop/end_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "common/log.h"
#include "common/thread.h"
#include "common/unique_fd.h"

namespace mavren::app {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end, for the handler: the only thing it does is write the signal's number there.
std::atomic<int> signal_pipe{-1};

void on_signal(int signo) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signo);
  const int fd = signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0 && ::write(fd, &number, 1) < 0) {
    // Nothing to do in a handler: a full pipe already holds a signal for the thread.
  }
  errno = saved;
}

void set_action(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signo, &action, nullptr);
}

void default_actions() {
  for (int signo : kEndSignals) set_action(signo, SIG_DFL);
}

}  // namespace

struct EndSignalWatch::Impl {
  UniqueFd read_end;
  UniqueFd write_end;
  NamedThread thread;
};

std::unique_ptr<EndSignalWatch> EndSignalWatch::start(unsigned limit_seconds, std::function<void()> on_first) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logger("mavren_client_lib")->error("无法监听结束信号: pipe2 errno {}", errno);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->read_end = UniqueFd(fds[0]);
  impl->write_end = UniqueFd(fds[1]);
  // A full pipe drops the byte rather than blocking the handler; one byte is all it needs to carry.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const int read_fd = fds[0];
  impl->thread = NamedThread("end-signals", [read_fd, limit_seconds, on_first = std::move(on_first)] {
    unsigned char number = 0;
    ssize_t got;
    do got = ::read(read_fd, &number, 1);
    while (got < 0 && errno == EINTR);
    if (got != 1 || number == 0) return;  // the watch is going away
    default_actions();
    set_action(SIGALRM, SIG_DFL);
    ::alarm(limit_seconds);
    logger("mavren_client_lib")->info("收到结束信号,保存录音后退出");
    on_first();
  });
  signal_pipe.store(fds[1]);
  for (int signo : kEndSignals) set_action(signo, &on_signal);
  return std::unique_ptr<EndSignalWatch>(new EndSignalWatch(std::move(impl)));
}

EndSignalWatch::EndSignalWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EndSignalWatch::~EndSignalWatch() {
  default_actions();
  signal_pipe.store(-1);
  const unsigned char wake = 0;
  if (::write(impl_->write_end.get(), &wake, 1) < 0) {
    // A full pipe: the thread has a signal to read and ends after it.
  }
  impl_->thread.join();
}

}  // namespace mavren::app
