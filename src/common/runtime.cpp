/*
 * Runs two thread pools, each a set of threads inside one io_context: workers for tasks and
 * handlers, and a blocking pool for jobs that may wait. Long-waiting jobs can have threads of
 * their own, which are collected when the next one starts or at shutdown. Shutdown ends the job
 * threads before the workers, because results are delivered through the workers. The serial
 * executor stands apart from the pools and passes a single turn from holder to waiter in order of
 * request.
 */
#include "common/runtime.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/log.h"

namespace mavren {

namespace {

NamedThread start_loop(asio::io_context& context, std::string name) {
  return NamedThread(std::move(name), [&context] { context.run(); });
}

void join_all(std::vector<NamedThread>& threads) {
  for (auto& t : threads) t.join();
  threads.clear();
}

}  // namespace

std::string quote_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string JoinError::to_string() const {
  std::string out = "task " + std::to_string(id);
  if (kind == Kind::Cancelled) return out + " was cancelled";
  out += " panicked";
  if (message) out += " with message " + quote_literal(*message);
  return out;
}

// Rethrows to learn the type; an exception not derived from std::exception leaves the message
// empty.
JoinError Runtime::panic_of(std::uint64_t id, std::exception_ptr error) {
  JoinError out{id, JoinError::Kind::Panicked, std::nullopt};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out.message = e.what();
  } catch (...) {
  }
  return out;
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  unsigned workers = options.workers;
  // hardware_concurrency() may return 0 when the count is unknown, which still gives two workers.
  // An explicit count of 1 is kept.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  unsigned blocking = std::max(1u, options.blocking_threads);
  // The guards must exist before the threads start: run() returns as soon as its context has no
  // work, and the pools start out empty.
  workers_guard_.emplace(workers_.get_executor());
  blocking_guard_.emplace(blocking_.get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    worker_threads_.push_back(start_loop(workers_, "mavren-worker-" + std::to_string(i + 1)));
  }
  for (unsigned i = 0; i < blocking; ++i) {
    blocking_threads_.push_back(start_loop(blocking_, "mavren-blocking-" + std::to_string(i + 1)));
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_exception) {
  asio::co_spawn(workers_, std::move(task), [on_exception = std::move(on_exception)](std::exception_ptr e) {
    // The handler is also called when the task ends normally, with a null pointer.
    if (!e) return;
    if (on_exception) {
      on_exception(e);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger("mavren_common::runtime")->error("task failed: {}", ex.what());
    } catch (...) {
      logger("mavren_common::runtime")->error("task failed");
    }
  });
}

bool Runtime::start_own_thread(const char* name, std::function<void()> body) {
  std::vector<OwnThread> done;
  {
    std::lock_guard lock(own_threads_mutex_);
    if (closed_.load()) return false;
    // Running threads move to the front and ended ones to the back, from where they are taken out.
    // They are joined after the lock is released.
    auto first_done = std::partition(own_threads_.begin(), own_threads_.end(),
                                     [](const OwnThread& t) { return !t.ended->load(); });
    std::move(first_done, own_threads_.end(), std::back_inserter(done));
    own_threads_.erase(first_done, own_threads_.end());
    auto ended = std::make_shared<std::atomic<bool>>(false);
    own_threads_.push_back(OwnThread{NamedThread(name, [body = std::move(body), ended] {
                                       body();
                                       ended->store(true);
                                     }),
                                     ended});
  }
  for (auto& t : done) t.thread.join();  // their bodies have returned: these joins do not wait
  return true;
}

void Runtime::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  {
    // Under the lock that start_own_thread takes, so no thread is added once this has been seen.
    std::lock_guard threads_lock(own_threads_mutex_);
    // A second call returns here. If the first is still at work, the second waits on
    // shutdown_mutex_ and so returns only once the clean-up is complete.
    if (closed_.exchange(true)) return;
  }
  // Queued jobs see closed_ and end as cancelled; running ones finish. Their answers reach the workers,
  // which stop only after the blocking pool and the jobs on threads of their own have ended.
  blocking_guard_.reset();
  join_all(blocking_threads_);
  // No lock is needed, as closed_ keeps start_own_thread from touching the list. Holding it would
  // deadlock with a running job that tries to start another thread.
  for (auto& t : own_threads_) t.thread.join();
  own_threads_.clear();
  workers_guard_.reset();
  // Dropping the guard is not enough, since a pending timer would keep run() going.
  workers_.stop();
  join_all(worker_threads_);
  workers_.destroy_pending();
  blocking_.destroy_pending();
}

SerialExecutor::Turn& SerialExecutor::Turn::operator=(Turn&& other) noexcept {
  // Any turn already held is released before the new one is taken over; assigning a turn to itself
  // keeps it.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void SerialExecutor::Turn::release() {
  // The owner is cleared first, so releasing twice, or releasing and then destroying, hands over
  // once.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->hand_over();
}

asio::awaitable<SerialExecutor::Turn> SerialExecutor::acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        // std::function needs a copyable callable and the handler may be move-only, so it is
        // shared. Posting the resumption, even when the turn is free, keeps the coroutine from
        // resuming inside its own request.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue([shared] {
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared] { std::move (*shared)(); });
        });
      },
      asio::use_awaitable);
  co_return Turn(this);
}

void SerialExecutor::enqueue(std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) {
      waiters_.push_back(std::move(resume));
      return;
    }
    busy_ = true;
  }
  // Called outside the lock, as is next() in hand_over().
  resume();
}

void SerialExecutor::hand_over() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    // busy_ stays true while the turn passes on, so a newcomer cannot slip in ahead of the waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace mavren
