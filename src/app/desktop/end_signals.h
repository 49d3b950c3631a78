// The end signals (SIGTERM, SIGINT, SIGHUP: a logout, a shutdown, a terminal's end), taken on a thread of their
// own: a main loop that hangs can neither keep the client from ending nor from saving the recording.
#pragma once
#include <functional>
#include <memory>

namespace mavren::app {

class EndSignalWatch {
 public:
  // Installs the handlers and starts the thread "end-signals". At the first signal that thread gives the three
  // signals their default action back (a second one ends the process at once), arms SIGALRM to end the
  // process after `limit_seconds`, and runs `on_first`, which must not wait for the main loop. Main thread,
  // once per process.
  static std::unique_ptr<EndSignalWatch> start(unsigned limit_seconds, std::function<void()> on_first);

  EndSignalWatch(const EndSignalWatch&) = delete;
  EndSignalWatch& operator=(const EndSignalWatch&) = delete;
  // Gives the signals their default action back, then wakes and joins the thread.
  ~EndSignalWatch();

  struct Impl;

 private:
  explicit EndSignalWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mavren::app
