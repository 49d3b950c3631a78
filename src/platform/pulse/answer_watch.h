// How long this client waits on the sound server, and what it does after the server failed to answer.
#pragma once
#include <atomic>
#include <chrono>

namespace mavren::platform::pulse {

// The longest any caller waits for the server to answer (connecting included). A server that takes longer is
// hung (stopped, deadlocked) as far as we are concerned: the call fails as if the server could not be read.
inline constexpr std::chrono::milliseconds kAnswerLimit{2000};

// After the server failed to answer, further calls fail at once for as long again, so a caller that asks
// several questions in a row (a device list, a meeting scan) waits on a hung server once, not once per
// question. Any thread.
class AnswerWatch {
 public:
  bool resting() const { return std::chrono::steady_clock::now().time_since_epoch().count() < until_.load(); }
  void no_answer() { until_ = (std::chrono::steady_clock::now() + kAnswerLimit).time_since_epoch().count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> until_{0};
};

}  // namespace mavren::platform::pulse
