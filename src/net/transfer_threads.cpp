/*
 * Keeps each transfer's thread in a list guarded by one mutex. A spawn first sweeps out entries
 * whose done flag is set; destruction closes the list, signals stop and joins the rest.
 */
#include "net/transfer_threads.h"

namespace mavren::net {

TransferThreads::~TransferThreads() {
  std::list<Entry> threads;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Joined from a local list without the mutex, so a transfer calling spawn() meanwhile gets the
    // lock and is turned away.
    threads.swap(threads_);
  }
  stopping_.fire();
  for (auto& entry : threads) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

void TransferThreads::spawn(std::string name, std::function<void()> fn) {
  std::list<Entry> finished;
  std::lock_guard lock(mutex_);
  // Threads that ended are joined here, so the list stays as short as the transfers running.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), threads_, it++);
    } else {
      ++it;
    }
  }
  if (closed_) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Entry{NamedThread(std::move(name),
                                       [fn = std::move(fn), done] {
                                         fn();
                                         done->store(true);
                                       }),
                           done});
}

}  // namespace mavren::net
