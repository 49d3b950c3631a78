// What every client of the PulseAudio API in this folder shares: a context on its own threaded main loop,
// connected without ever starting a server, and the loop's lock. Every libpulse call made outside the loop's
// thread happens under that lock; callbacks run on the loop's thread with the lock held.
#pragma once
#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mavren::platform::pulse {

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

inline void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

class LoopContext {
 public:
  // `server`: an address such as "unix:/run/user/1000/pulse/native", or none for the library's default.
  // Blocks until connected; the error text when that fails.
  static mavren::expected<std::unique_ptr<LoopContext>, std::string> open(const std::optional<std::string>& server);
  ~LoopContext();
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // The caller holds the lock.
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // `what` followed by the context's last error. The caller holds the lock.
  std::string error_text(std::string_view what) const;
  // Waits for an operation to end (it ends, cancelled, when the connection fails). The caller holds the lock.
  void wait(pa_operation* op) const;

 private:
  LoopContext() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace mavren::platform::pulse
