// Supervision of one capture source: the supervisor thread waits for the failures its source reports and
// restarts the source, up to five times with growing waits, reporting the failure and its outcome.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/records.h"

namespace mavren::audio {

// The unbounded channel of failure texts from a source's stream to its supervisor. Any thread; sending
// never blocks.
class FailureChannel {
 public:
  void send(std::string message);
  // The oldest message, waiting at most `timeout`; none on a time-out.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Drops every waiting message.
  void clear();
  // A sender for a capture source; it keeps the channel alive.
  static SourceErrorSender sender(const std::shared_ptr<FailureChannel>& channel);

 private:
  std::mutex mutex_;  // guards messages_
  std::condition_variable arrived_;
  std::deque<std::string> messages_;
};

// The supervisor's time. The defaults are the product's; tests shrink them or count the sleeps.
struct SupervisorTiming {
  std::chrono::milliseconds poll{200};   // one wait on the failure channel
  std::chrono::milliseconds step{100};   // one sleep of a restart wait
  std::chrono::milliseconds unit{1000};  // attempt i waits i units
  std::function<void(std::chrono::milliseconds)> sleep;  // one step's sleep; empty: the real sleep
};

inline constexpr int kRestartAttempts = 5;

// What a supervisor needs of its session. Called from the supervisor thread.
class SupervisedSession {
 public:
  virtual ~SupervisedSession() = default;
  virtual bool stopping() const = 0;
  virtual void stop_source(SourceKind kind) = 0;
  // True when the source runs again.
  virtual bool start_source(SourceKind kind, SourceErrorSender errors) = 0;
  // Passes a source event to the sink, unless the session is stopping.
  virtual void report(SessionEvent event) = 0;
};

// Body of the thread `supervisor-mic` / `supervisor-system`. Ends when the session is stopping, or after
// reporting the source lost.
void supervisor_loop(const std::shared_ptr<FailureChannel>& channel, SourceKind kind, SupervisedSession& session,
                     const SupervisorTiming& timing);

}  // namespace mavren::audio
