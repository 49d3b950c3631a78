// What every client of the PulseAudio API in this folder shares: a context on its own threaded main loop,
// connected without ever starting a server, and the loop's lock. Every libpulse call made outside the loop's
// thread happens under that lock; callbacks run on the loop's thread with the lock held.
#pragma once
#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/pulse/answer_watch.h"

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

// Why a connection could not be opened.
struct OpenFailure {
  std::string text;
  bool no_answer = false;  // the server took the connection but did not answer within the limit
};

class LoopContext {
 public:
  // `server`: an address such as "unix:/run/user/1000/pulse/native", or none for the library's default.
  // Blocks until connected, at most `limit`.
  static mavren::expected<std::unique_ptr<LoopContext>, OpenFailure> open(const std::optional<std::string>& server,
                                                                         std::chrono::milliseconds limit = kAnswerLimit);
  ~LoopContext();
  LoopContext(const LoopContext&) = delete;
  LoopContext& operator=(const LoopContext&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // The caller holds the lock.
  bool ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // `what` followed by the context's last error. The caller holds the lock.
  std::string error_text(std::string_view what) const;
  // Waits for an operation to end (it ends, cancelled, when the connection fails), at most `limit`. False when
  // the limit passed: the operation is then cancelled (its callback never runs again) and the context counts
  // as stalled. A null operation (the request could not be made) is true: the caller sees it in its results.
  // The caller holds the lock.
  bool wait(pa_operation* op, std::chrono::milliseconds limit = kAnswerLimit) const;
  // Waits until `done` holds, at most `limit`; false when the limit passed (the context then counts as
  // stalled). `done` is tested on every wake-up of the loop. The caller holds the lock.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kAnswerLimit) const;
  // True once a wait on this context ran out of time: the server stopped answering, so this connection is
  // given up. Any thread.
  bool stalled() const { return stalled_.load(); }

 private:
  LoopContext() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  mutable std::atomic<bool> stalled_{false};
};

}  // namespace mavren::platform::pulse
