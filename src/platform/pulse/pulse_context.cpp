#include "platform/pulse/pulse_context.h"

namespace mavren::platform::pulse {

mavren::expected<std::unique_ptr<LoopContext>, std::string> LoopContext::open(const std::optional<std::string>& server) {
  std::unique_ptr<LoopContext> c(new LoopContext());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return mavren::make_unexpected(std::string("cannot create the PulseAudio main loop"));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Mavren.AI");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ai.mavren.client");
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Mavren.AI", props);
  pa_proplist_free(props);
  if (!c->context_) return mavren::make_unexpected(std::string("cannot create the PulseAudio context"));
  pa_context_set_state_callback(
      c->context_, [](pa_context*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, c->loop_);
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return mavren::make_unexpected(std::string("cannot start the PulseAudio main loop"));
  }

  LoopLock lock(c->loop_);
  if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return mavren::make_unexpected(c->error_text("cannot connect to the sound server"));
  }
  pa_context_state_t state;
  while ((state = pa_context_get_state(c->context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) {
    pa_threaded_mainloop_wait(c->loop_);
  }
  if (state != PA_CONTEXT_READY) return mavren::make_unexpected(c->error_text("cannot connect to the sound server"));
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
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

std::string LoopContext::error_text(std::string_view what) const {
  return std::string(what) + ": " + pa_strerror(pa_context_errno(context_));
}

void LoopContext::wait(pa_operation* op) const {
  if (!op) return;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* loop) { signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }, loop_);
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

}  // namespace mavren::platform::pulse
