// The recording control's shared state object. It is registered at start-up with no active recording and
// the transition guard free; the recording commands give it its behaviour.
#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace mavren::app {

struct RecordingState {
  std::mutex mutex;                      // guards active_id
  std::optional<std::string> active_id;  // the recording under way, if any
  std::atomic<bool> transition_busy{false};  // starts and stops never overlap
};

}  // namespace mavren::app
