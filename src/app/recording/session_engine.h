// The recording engine of the client: the audio engine's AudioSession, capturing from the sound server
// through the PulseAudio device layer.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "app/recording/engine.h"

namespace mavren::app {

// `server`: the sound server's address; none means the client library's default (PULSE_SERVER, then the
// user's runtime folder). Nothing connects until a session starts. Any thread.
std::shared_ptr<RecordingEngine> make_session_engine(std::optional<std::string> server = std::nullopt);

}  // namespace mavren::app
