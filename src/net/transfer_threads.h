// Blocking transfers for coroutines: each runs on a named thread of its own, owned by this object, and its
// result resumes the awaiting coroutine on that coroutine's executor. A transfer may wait minutes on a slow
// server, so it never occupies a runtime worker or a slot of the blocking pool.
//
// The destructor fires stopping() and joins every thread; a transfer should pass stopping() (or a token it
// fires) to its requests, so it ends at once then.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "common/thread.h"
#include "net/http.h"

namespace mavren::net {

class TransferThreads {
 public:
  TransferThreads() = default;
  ~TransferThreads();
  TransferThreads(const TransferThreads&) = delete;
  TransferThreads& operator=(const TransferThreads&) = delete;

  // Fired when this object is destroyed. Any thread.
  const CancelToken& stopping() const { return stopping_; }

  // Starts `fn` on a new thread named `name`; nothing waits for it. Any thread.
  void spawn(std::string name, std::function<void()> fn);

  // Runs `fn` on a new thread named `name` and resumes the awaiting coroutine with its result. `fn` must
  // not throw. Runtime tasks only.
  template <class R>
  asio::awaitable<R> run(std::string name, std::function<R()> fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this, name = std::move(name)](auto handler, std::function<R()> fn) mutable {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          spawn(std::move(name), [h, fn = std::move(fn)]() mutable {
            R result = fn();
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h, r = std::move(result)]() mutable { std::move (*h)(std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

 private:
  struct Entry {
    NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  CancelToken stopping_;
  std::mutex mutex_;  // guards threads_ and closed_
  std::list<Entry> threads_;
  bool closed_ = false;
};

}  // namespace mavren::net
