/*
 * Carries failure texts from a capture source to its supervisor thread, which restarts the source.
 * Senders push onto a mutex-guarded queue, and the loop takes one message at a time with a
 * time-out, so it also notices a stopping session when nothing fails. Each attempt stops the
 * source, waits, then starts it with a new sender on the same channel. A success sends the loop
 * back to waiting; running out of attempts ends it.
 */
#include "audio/supervisor.h"

#include <thread>

namespace mavren::audio {

void FailureChannel::send(std::string message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  // Notified after the lock is released, so the woken receiver does not block on a mutex still
  // held here.
  arrived_.notify_one();
}

std::optional<std::string> FailureChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  std::string message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void FailureChannel::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

SourceErrorSender FailureChannel::sender(const std::shared_ptr<FailureChannel>& channel) {
  return [channel](std::string message) { channel->send(std::move(message)); };
}

namespace {

// Waits `total` in steps, ending early when the session is stopping. True when it is.
bool wait_unless_stopping(std::chrono::milliseconds total, SupervisedSession& session,
                          const SupervisorTiming& timing) {
  for (std::chrono::milliseconds waited{0}; waited < total && !session.stopping(); waited += timing.step) {
    if (timing.sleep) {
      timing.sleep(timing.step);
    } else {
      std::this_thread::sleep_for(timing.step);
    }
  }
  return session.stopping();
}

}  // namespace

void supervisor_loop(const std::shared_ptr<FailureChannel>& channel, SourceKind kind, SupervisedSession& session,
                     const SupervisorTiming& timing) {
  for (;;) {
    auto failure = channel->receive(timing.poll);
    // Checked before the message is looked at, so a failure that arrives during shutdown starts no
    // restart.
    if (session.stopping()) return;
    if (!failure) continue;
    session.report(SourceFailedEvent{kind, std::move(*failure)});

    bool recovered = false;
    for (int attempt = 1; attempt <= kRestartAttempts && !recovered; ++attempt) {
      if (session.stopping()) return;
      session.stop_source(kind);
      // By default the waits are 1, 2, 3, 4 and 5 s; the third takes 30 steps of 100 ms.
      if (wait_unless_stopping(attempt * timing.unit, session, timing)) return;
      recovered = session.start_source(kind, FailureChannel::sender(channel));
    }
    // What arrived meanwhile came from the streams that were replaced.
    channel->clear();
    if (!recovered) {
      session.report(SourceLostEvent{kind});
      return;
    }
    session.report(SourceRecoveredEvent{kind});
  }
}

}  // namespace mavren::audio
