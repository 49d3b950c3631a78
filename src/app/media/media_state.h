// The media tools' shared state object: the cancel flag shared with a running ffmpeg installation and
// whether one runs. Registered at start-up with both false.
#pragma once
#include <atomic>
#include <memory>

namespace mavren::app {

struct MediaState {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> installing{false};
};

}  // namespace mavren::app
