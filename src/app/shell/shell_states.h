// The desktop shell's shared state objects, registered at start-up: the shell state (no tray yet, not
// quitting) and the updater state (no update found).
#pragma once
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "app/shell/labels.h"
#include "app/updater/updater_state.h"

namespace mavren::app {

class ShellState {
 public:
  // A copy of the held texts. Any thread; the labels lock is held only for the copy.
  Labels labels() const {
    std::lock_guard lock(labels_mutex_);
    return labels_;
  }
  // Replaces the held texts as a whole. Any thread.
  void set_labels(Labels labels) {
    std::lock_guard lock(labels_mutex_);
    labels_ = std::move(labels);
  }

  std::atomic<bool> tray_ready{false};  // set once the tray icon exists; never reset
  std::atomic<bool> quitting{false};    // set just before the quit flow exits; never reset

 private:
  mutable std::mutex labels_mutex_;  // the labels lock: held for a copy or a swap only
  Labels labels_;
};

// The widget's "saved" flash: shown until the deadline after the shell's toggle saved a recording.
class SavedFlash {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  void arm(Instant deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  std::optional<Instant> deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Instant> deadline_;
};

}  // namespace mavren::app
