// The recording engine of the client: the audio engine's AudioSession, capturing through the device layer
// that start-up builds for the system's sound server.
#pragma once
#include <memory>

#include "app/recording/engine.h"
#include "audio/device_layer.h"

namespace mavren::app {

// Each session captures through `devices`. Any thread.
std::shared_ptr<RecordingEngine> make_session_engine(std::shared_ptr<audio::DeviceLayer> devices);

}  // namespace mavren::app
