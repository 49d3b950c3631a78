#include "common/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace mavren {
namespace {

// Runs one blocking job with a callback and waits for its outcome.
template <class F>
auto join(Runtime& rt, F fn) {
  using R = std::invoke_result_t<F&>;
  std::promise<Joined<R>> done;
  rt.spawn_blocking(std::move(fn), [&done](Joined<R> r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

TEST(RuntimeTest, BlockingJobFailuresBecomeJoinTexts) {
  Runtime rt({.workers = 2, .blocking_threads = 2});
  auto ok = join(rt, [] { return 41 + 1; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 42);

  struct Case {
    std::function<void()> body;
    std::string expected_suffix;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("disk full"); }, R"( panicked with message "disk full")"},
      {[] { throw std::runtime_error(R"(say "hi" \ bye)"); }, R"( panicked with message "say \"hi\" \\ bye")"},
      {[] { throw std::runtime_error("line\nbreak"); }, R"( panicked with message "line\nbreak")"},
      {[] { throw 42; }, " panicked"},
  };
  std::uint64_t last_id = 0;
  for (const auto& c : cases) {
    auto r = join(rt, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_GT(r.error().id, last_id) << "job numbers grow";
    last_id = r.error().id;
    EXPECT_EQ(r.error().to_string(), "task " + std::to_string(r.error().id) + c.expected_suffix);
  }

  rt.shutdown();
  auto late = join(rt, [] { return 1; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, JoinError::Kind::Cancelled);
  EXPECT_EQ(late.error().to_string(), "task " + std::to_string(last_id + 1) + " was cancelled");
}

// Jobs that wait on something outside the client run on threads of their own: however many wait, the
// blocking pool still answers, and shutdown joins them once they have ended.
TEST(RuntimeTest, JobsOnTheirOwnThreadsLeaveTheBlockingPoolFree) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr int kWaiting = 4;
  std::vector<std::future<Joined<std::string>>> waiting;
  std::vector<std::promise<Joined<std::string>>> outcomes(kWaiting);
  for (auto& outcome : outcomes) {
    waiting.push_back(outcome.get_future());
    rt.spawn_thread(
        "waiting-job",
        [released] {
          released.wait();
          return current_thread_name();
        },
        [&outcome](Joined<std::string> r) { outcome.set_value(std::move(r)); });
  }
  auto pool = join(rt, [] { return 5; });
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(*pool, 5);
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  release.set_value();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "waiting-job");
  }
  rt.shutdown();
  std::promise<Joined<int>> late;
  rt.spawn_thread("late-job", [] { return 1; }, [&late](Joined<int> r) { late.set_value(std::move(r)); });
  auto cancelled = late.get_future().get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, JoinError::Kind::Cancelled);
}

// Coroutine lambdas must not capture: the closure is a temporary and dies before the coroutine runs. The
// tasks below are free functions with everything passed as parameters.
asio::awaitable<void> run_on_pool(Runtime* rt, std::promise<std::pair<int, std::thread::id>>* result) {
  Joined<int> n = co_await rt->spawn_blocking([] { return 7; }, asio::use_awaitable);
  result->set_value({n.value_or(-1), std::this_thread::get_id()});
}

TEST(RuntimeTest, TaskAwaitsBlockingJobAndResumesOnAWorker) {
  Runtime rt({.workers = 1, .blocking_threads = 1});
  std::promise<std::thread::id> worker;
  rt.spawn([&] { worker.set_value(std::this_thread::get_id()); });
  const auto worker_id = worker.get_future().get();

  std::promise<std::pair<int, std::thread::id>> result;
  rt.spawn(run_on_pool(&rt, &result));
  auto [value, thread] = result.get_future().get();
  EXPECT_EQ(value, 7);
  EXPECT_EQ(thread, worker_id);
}

struct SerialProbe {
  std::mutex mutex;
  std::vector<int> order;
  int inside = 0;
  int overlaps = 0;
  int finished = 0;
  std::promise<void> all_done;
  std::shared_future<void> released;
};

asio::awaitable<int> serial_body(Runtime* rt, SerialProbe* probe, int i) {
  {
    std::lock_guard lock(probe->mutex);
    probe->order.push_back(i);
    if (++probe->inside > 1) ++probe->overlaps;
  }
  // The first task holds its turn across a blocking job that waits until every task has queued.
  auto hold = [probe, i] {
    if (i == 0) probe->released.wait();
  };
  co_await rt->spawn_blocking(std::move(hold), asio::use_awaitable);
  std::lock_guard lock(probe->mutex);
  --probe->inside;
  co_return i;
}

asio::awaitable<void> serial_task(Runtime* rt, SerialExecutor* serial, SerialProbe* probe, int i, int total) {
  auto body = [=] { return serial_body(rt, probe, i); };
  int r = co_await serial->run(std::move(body));
  EXPECT_EQ(r, i);
  std::unique_lock lock(probe->mutex);
  if (++probe->finished < total) co_return;
  lock.unlock();
  probe->all_done.set_value();
}

TEST(RuntimeTest, SerialExecutorGrantsTurnsInOrderAndKeepsThemAcrossAwaits) {
  constexpr int kTasks = 5;
  SerialExecutor serial;
  SerialProbe probe;
  std::promise<void> release;
  probe.released = release.get_future().share();
  // One worker: tasks start in the order they were spawned, so they ask for their turns in that order.
  // Declared last so that its threads end before the objects the tasks use.
  Runtime rt({.workers = 1, .blocking_threads = 4});
  for (int i = 0; i < kTasks; ++i) rt.spawn(serial_task(&rt, &serial, &probe, i, kTasks));
  // Every task has asked for its turn once a task spawned after them runs (single worker, FIFO).
  std::promise<void> queued;
  rt.spawn([&] { queued.set_value(); });
  queued.get_future().wait();
  release.set_value();
  probe.all_done.get_future().wait();
  EXPECT_EQ(probe.order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(probe.overlaps, 0);
}

// What a suspended task holds (here a marker, in the client a state object whose destructor may emit through
// the app) is released by shutdown(), not later when the runtime itself goes.
TEST(RuntimeTest, ShutdownDestroysSuspendedTasksBeforeReturning) {
  Runtime rt({.workers = 2, .blocking_threads = 1});
  auto marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = marker;
  std::promise<void> suspended;
  rt.spawn([](std::shared_ptr<int> held, std::promise<void>& suspended) -> asio::awaitable<void> {
    Runtime::Timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    suspended.set_value();
    co_await timer.async_wait(asio::use_awaitable);
    *held = 1;  // never reached
  }(std::move(marker), suspended));
  suspended.get_future().wait();
  EXPECT_FALSE(watch.expired());
  rt.shutdown();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace mavren
