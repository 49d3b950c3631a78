// The cloud transfer's shared state objects, registered idle at start-up: the network probe's state
// (unknown), the audio-cache downloads (none) and the upload transfers (none running). Each owns the threads
// of its transfers and stops and joins them when it is destroyed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "net/http.h"
#include "net/transfer_threads.h"

namespace mavren::app {

// Wakes the threads that wait on it at the moment of the signal; a signal while nobody waits is not
// remembered. Any thread.
class WakeSignal {
 public:
  void signal() {
    std::lock_guard lock(mutex_);
    ++epoch_;
    cv_.notify_all();
  }
  // Waits up to `timeout`; true when a signal came meanwhile or the signal is closed.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const std::uint64_t start = epoch_;
    return cv_.wait_for(lock, timeout, [&] { return epoch_ != start || closed_; });
  }
  // Ends every wait, present and future, at once: for the end of the process.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;  // guards epoch_ and closed_
  std::condition_variable cv_;
  std::uint64_t epoch_ = 0;
  bool closed_ = false;
};

struct NetState {
  WakeSignal wake;
  std::atomic<std::uint64_t> generation{0};
  std::mutex url_mutex;  // guards url
  std::optional<std::string> url;
  std::atomic<bool> online{false};
  std::atomic<bool> known{false};
  std::atomic<bool> unresolved{false};
  net::TransferThreads probes;  // declared last: its threads use the fields above until joined
};

struct AudioCacheState {
  std::mutex mutex;  // guards downloading
  std::set<std::string> downloading;  // file ids whose download runs now
  net::TransferThreads downloads;
};

struct UploadPutState {
  std::mutex mutex;  // guards running
  std::map<std::string, net::CancelToken> running;  // task id to the cancellation handle of its transfer
  net::TransferThreads transfers;
};

}  // namespace mavren::app
