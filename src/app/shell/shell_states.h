// The desktop shell's shared state objects, registered at start-up: the shell state (no tray yet, not
// quitting) and the updater state (no update found).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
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
  // The quit question is open, or was confirmed and the exit is under way: a further quit request raises
  // that question rather than stacking a second one. Main thread.
  std::atomic<bool> quit_asked{false};
  std::atomic<std::uint64_t> widget_moves{0};  // the widget's moves so far; the last one is kept reachable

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
