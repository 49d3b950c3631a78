// The asynchronous runtime: a worker pool for command tasks, a blocking pool for store, file, tool and index
// work, timers on the worker pool, and FIFO serial executors.
//
// Tasks are C++20 coroutines (`asio::awaitable<T>`) or plain functions. A task that needs blocking work hands
// it to the blocking pool and awaits it, so no worker thread ever sleeps on a store lock or a disk:
//
//   asio::awaitable<void> task(mavren::Runtime& rt) {
//     mavren::Joined<int> n = co_await rt.spawn_blocking([] { return count_rows(); }, asio::use_awaitable);
//     if (!n) log(n.error().to_string());   // "task 7 panicked with message \"disk full\""
//   }
//
// A GCC 12 fault to keep in mind when writing coroutines: a lambda or an aggregate created inside a co_await
// expression (`co_await f([s] { ... })`, `co_await g(Args{s})`) is relocated without its move constructor, so
// a captured std::string ends up pointing into freed memory. Create such objects on a line of their own and
// move them in: `auto job = [s] { ... }; co_await f(std::move(job));`.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread.h"

namespace mavren {

// Why a blocking job gave no result. Its texts are what the page sees in a "join" command error.
struct JoinError {
  enum class Kind { Cancelled, Panicked };

  std::uint64_t id = 0;                // the runtime's number for the job, from 1 up
  Kind kind = Kind::Panicked;
  std::optional<std::string> message;  // the text the job failed with, when it carried one

  // "task {id} was cancelled", "task {id} panicked", or "task {id} panicked with message {message}" with the
  // message as a quoted literal (double quotes; quotes, backslashes and control characters escaped).
  std::string to_string() const;
};

// The outcome of a blocking job.
template <class T>
using Joined = expected<T, JoinError>;

// Writes `text` as a double-quoted literal: `"`, `\` and control characters are escaped with a backslash.
std::string quote_literal(std::string_view text);

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;
  using Timer = asio::steady_timer;  // construct on executor(); its handlers run on a worker thread

  struct Options {
    unsigned workers = 0;            // 0: one per hardware thread, at least 2
    unsigned blocking_threads = 16;  // jobs beyond this wait in FIFO order
  };

  // Starts the threads ("mavren-worker-N", "mavren-blocking-N").
  Runtime();
  explicit Runtime(Options options);
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The worker pool's executor: for timers, strands and co_spawn. Any thread.
  Executor executor() { return workers_.get_executor(); }

  // Runs `fn` on a worker thread; nothing waits for it. Any thread.
  template <class F>
  void spawn(F&& fn) {
    asio::post(workers_, std::forward<F>(fn));
  }

  // Runs the coroutine `task` on the worker pool, detached: nothing waits for it or cancels it. An exception
  // that escapes it is passed to `on_exception` on a worker thread (by default it is logged). Any thread.
  void spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_exception = {});

  // Runs `fn` on a blocking-pool thread as job number N (the next number, from 1). The token decides how the
  // result, a Joined<R>, arrives: `asio::use_awaitable` makes this awaitable from a task; a callable
  // `void(Joined<R>)` is called on a worker thread. An exception thrown by `fn` becomes a Panicked join error
  // (its what() as the message; no message for anything not derived from std::exception). A job that has not
  // started when shutdown() runs, or that is spawned after it, is Cancelled. Any thread.
  template <class F, class Token>
  auto spawn_blocking(F fn, Token&& token) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<Token, void(Joined<R>)>(
        [this](auto handler, F fn) { start_blocking<R>(std::move(fn), std::move(handler)); }, token,
        std::move(fn));
  }

  // As spawn_blocking, but on a thread of its own named `name` (a static text), for a job that may wait long
  // on something outside the client (an external program): however many such jobs wait, the blocking pool
  // stays free. The thread is owned by the runtime and joined once the job has ended, or by shutdown().
  template <class F, class Token>
  auto spawn_thread(const char* name, F fn, Token&& token) {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<Token, void(Joined<R>)>(
        [this, name](auto handler, F fn) { start_on_own_thread<R>(name, std::move(fn), std::move(handler)); },
        token, std::move(fn));
  }

  // Exit clean-up: stops taking jobs, cancels the jobs that have not started, waits for the running ones
  // (those on threads of their own too, so whatever they wait on must have been told to end first),
  // then stops the workers; tasks still pending are destroyed without running before this returns, so
  // whatever they hold is released while its owners still stand. Idempotent. Never call it from a runtime
  // thread.
  void shutdown();

 private:
  template <class R, class F, class Handler>
  void start_blocking(F fn, Handler handler);
  template <class R, class F, class Handler>
  void start_on_own_thread(const char* name, F fn, Handler handler);
  // Starts `body` on a new thread kept in own_threads_, after joining those whose body has ended. False
  // after shutdown() (nothing started). A failure to start a thread throws std::system_error.
  bool start_own_thread(const char* name, std::function<void()> body);
  std::uint64_t next_job_id() { return next_job_id_.fetch_add(1) + 1; }
  static JoinError panic_of(std::uint64_t id, std::exception_ptr error);

  // An io_context whose pending handlers (suspended tasks, waiting timers) can be destroyed on demand,
  // without running them and before the context itself goes.
  class Context : public asio::io_context {
   public:
    void destroy_pending() { shutdown(); }
  };

  Context workers_;
  Context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workers_guard_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
  std::vector<NamedThread> worker_threads_;
  std::vector<NamedThread> blocking_threads_;
  struct OwnThread {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex own_threads_mutex_;  // guards own_threads_
  std::vector<OwnThread> own_threads_;
  std::atomic<std::uint64_t> next_job_id_{0};
  std::mutex shutdown_mutex_;  // serialises shutdown()
  std::atomic<bool> closed_{false};  // set once, by shutdown()
};

// A FIFO serial executor for coroutines: at most one turn is held at a time, and turns are granted in the
// order they were asked for. A task keeps its turn across its awaits (network I/O included), which a strand
// would not do. Must outlive every turn it grants.
class SerialExecutor {
 public:
  class Turn {
   public:
    Turn() = default;
    explicit Turn(SerialExecutor* owner) : owner_(owner) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { release(); }
    // Hands the turn to the next waiter now instead of at destruction.
    void release();

   private:
    SerialExecutor* owner_ = nullptr;
  };

  SerialExecutor() = default;
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Waits, without holding a thread, until every earlier turn has been released. Runtime tasks only.
  asio::awaitable<Turn> acquire();

  // Runs the coroutine that `fn` makes while holding a turn, and gives its result.
  template <class F>
  std::invoke_result_t<F&> run(F fn) {
    Turn turn = co_await acquire();
    co_return co_await fn();
  }

 private:
  void enqueue(std::function<void()> resume);
  void hand_over();

  std::mutex mutex_;                         // guards busy_ and waiters_
  bool busy_ = false;
  std::deque<std::function<void()>> waiters_;  // each posts the resumption of one acquire()
};

// ---- implementation of the templates ----

namespace detail {

// A job's state, shared with the closure that runs it; however the job ends (run, skipped after shutdown, or
// its closure destroyed unrun) the handler is called exactly once, on the handler's executor.
template <class R, class F, class Handler>
struct RuntimeJob {
  RuntimeJob(std::uint64_t id, F fn, Handler handler, asio::any_io_executor deliver_on)
      : id(id), fn(std::move(fn)), handler(std::move(handler)), deliver_on(std::move(deliver_on)) {}
  RuntimeJob(const RuntimeJob&) = delete;
  RuntimeJob& operator=(const RuntimeJob&) = delete;
  ~RuntimeJob() {
    if (!delivered) deliver(unexpected(JoinError{id, JoinError::Kind::Cancelled, std::nullopt}));
  }

  void deliver(Joined<R> result) {
    delivered = true;
    asio::post(deliver_on, [h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
  }
  // Answers here, on the calling thread: nothing runs after shutdown, and the workers may be gone.
  void cancel_now() {
    delivered = true;
    std::move(handler)(unexpected(JoinError{id, JoinError::Kind::Cancelled, std::nullopt}));
  }
  void run(JoinError (*panic_of)(std::uint64_t, std::exception_ptr)) {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        deliver(Joined<R>{});
      } else {
        deliver(Joined<R>{fn()});
      }
    } catch (...) {
      deliver(unexpected(panic_of(id, std::current_exception())));
    }
  }

  std::uint64_t id;
  F fn;
  Handler handler;
  asio::any_io_executor deliver_on;
  bool delivered = false;
};

}  // namespace detail

template <class R, class F, class Handler>
void Runtime::start_blocking(F fn, Handler handler) {
  using Job = detail::RuntimeJob<R, F, Handler>;
  asio::any_io_executor deliver_on = asio::get_associated_executor(handler, workers_.get_executor());
  auto job = std::make_shared<Job>(next_job_id(), std::move(fn), std::move(handler), std::move(deliver_on));
  if (closed_.load()) {
    job->cancel_now();
    return;
  }
  asio::post(blocking_, [this, job] {
    if (closed_.load()) return;  // the job's destructor reports it cancelled
    job->run(&Runtime::panic_of);
  });
}

template <class R, class F, class Handler>
void Runtime::start_on_own_thread(const char* name, F fn, Handler handler) {
  using Job = detail::RuntimeJob<R, F, Handler>;
  asio::any_io_executor deliver_on = asio::get_associated_executor(handler, workers_.get_executor());
  auto job = std::make_shared<Job>(next_job_id(), std::move(fn), std::move(handler), std::move(deliver_on));
  bool started = false;
  try {
    started = start_own_thread(name, [job] { job->run(&Runtime::panic_of); });
  } catch (const std::exception&) {
    // No thread: the job's destructor reports it cancelled once the last reference goes.
    return;
  }
  if (!started) job->cancel_now();
}

}  // namespace mavren
