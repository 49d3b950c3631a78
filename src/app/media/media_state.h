// The media tools' shared state object: the cancel flag shared with a running ffmpeg installation and
// whether one runs, and the clock that paces the jobs' progress events. Registered at start-up with both
// false.
#pragma once
#include <atomic>
#include <memory>

#include "common/clock.h"

namespace mavren::app {

struct MediaState {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> installing{false};
  std::shared_ptr<const Clock> clock = system_clock();
};

}  // namespace mavren::app
