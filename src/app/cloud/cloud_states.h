// The cloud transfer's shared state objects, registered idle at start-up: the network probe's state
// (unknown), the audio-cache downloads (none) and the upload transfers (none running).
#pragma once
#include <atomic>

namespace mavren::app {

struct NetState {
  std::atomic<bool> online{false};
  std::atomic<bool> known{false};
};

struct AudioCacheState {};

struct UploadPutState {};

}  // namespace mavren::app
