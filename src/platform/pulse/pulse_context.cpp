/*
 * Connects to a PulseAudio server and turns libpulse's asynchronous replies into blocking calls
 * with a time limit. State, operation and timer callbacks do little more than signal the loop; the
 * waiting thread wakes in wait_until and tests its own condition again. Both open and wait go
 * through wait_until, which marks the context as stalled when time runs out. Waiting needs the
 * loop running and its lock held, since pa_threaded_mainloop_wait gives the lock up while it
 * sleeps.
 */
#include "platform/pulse/pulse_context.h"

namespace mavren::platform::pulse {

mavren::expected<std::unique_ptr<LoopContext>, OpenFailure> LoopContext::open(const std::optional<std::string>& server,
                                                                               std::chrono::milliseconds limit) {
  auto fail = [](std::string text, bool no_answer = false) {
    return mavren::make_unexpected(OpenFailure{std::move(text), no_answer});
  };
  // Owned from here on, so each early return runs the destructor, which copes with a loop or
  // context that is still null.
  std::unique_ptr<LoopContext> c(new LoopContext());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return fail("cannot create the PulseAudio main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mavren.AI");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ai.mavren.client");
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Mavren.AI", props);
  pa_proplist_free(props);
  if (!c->context_) return fail("cannot create the PulseAudio context");
  pa_context_set_state_callback(
      c->context_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c->loop_);
  if (pa_threaded_mainloop_start(c->loop_) < 0) return fail("cannot start the PulseAudio main loop");

  // Declared after c, so on a failed return the lock is released before the destructor of c takes
  // it again and stops the loop.
  LoopLock lock(c->loop_);
  if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail(c->error_text("cannot connect to the sound server"));
  }
  // A stopped server still accepts the socket connection (the kernel does), then never answers.
  pa_context* context = c->context_;
  const bool settled = c->wait_until(
      [context] {
        const pa_context_state_t state = pa_context_get_state(context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      limit);
  if (!settled) return fail("the sound server does not answer", true);
  // A refused connection also ends the wait, so being settled does not yet mean being connected.
  if (!c->ready()) return fail(c->error_text("cannot connect to the sound server"));
  return c;
}

LoopContext::~LoopContext() {
  if (!loop_) return;
  if (context_) {
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  // Must run without the lock: stopping joins the loop's thread, which needs the lock to finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::string LoopContext::error_text(std::string_view what) const {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context_));
}

bool LoopContext::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  if (done()) return true;
  struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
  } alarm{loop_};
  // A limit of 1500 ms becomes 1,500,000 here, added to the current clock as an absolute deadline.
  const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + usec,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* a = static_cast<Alarm*>(data);
        a->rang = true;
        signal_loop(a->loop);
      },
      &alarm);
  if (!timer) {
    stalled_ = true;  // an unbounded wait is what this must never do
    return false;
  }
  bool ok;
  while (!(ok = done()) && !alarm.rang) pa_threaded_mainloop_wait(loop_);
  // The timer's callback runs only on the loop's thread under the lock we hold, so it cannot run after this.
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  if (!ok) stalled_ = true;
  return ok;
}

bool LoopContext::wait(pa_operation* op, std::chrono::milliseconds limit) const {
  if (!op) return true;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
  const bool ended = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
  // Callers pass pointers to their own locals as callback data, so a late reply must not reach
  // them after this returns.
  if (!ended) pa_operation_cancel(op);
  pa_operation_set_state_callback(op, nullptr, nullptr);
  // Drops the caller's reference: op must not be used after wait.
  pa_operation_unref(op);
  return ended;
}

}  // namespace mavren::platform::pulse
