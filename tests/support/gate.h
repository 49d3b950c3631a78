// A gate a loopback server's handler waits at until the test opens it, so a stalled handler never outlives
// the test. Tests only; any thread.
#pragma once
#include <condition_variable>
#include <mutex>

namespace mavren::test {

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;  // guarded by mutex

  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

}  // namespace mavren::test
