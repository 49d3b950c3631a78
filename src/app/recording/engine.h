// The recording control's view of the audio engine: start a session from a configuration, pause, resume, read
// its state, stop it for its tracks. The client runs the real engine behind it (session_engine.h); tests run
// a scripted one. Keeping the control on this narrow interface keeps its rules testable without sound.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/frame_bus.h"
#include "audio/records.h"
#include "common/result.h"

namespace mavren::app {

// Called once with the session's main bus while the session starts, on the starting thread, before any
// frame is published (the transcriber subscribes here).
using SessionHook = std::function<void(audio::AudioBus& main_bus)>;

// What a session is started with.
struct EngineConfig {
  std::filesystem::path folder;  // created with its parents by the engine
  std::vector<SessionHook> hooks;
  std::optional<std::string> mic_device_id;     // none: the default input device
  std::optional<std::string> output_device_id;  // none: the default output device (loopback)
  audio::EventSink sink;                        // every state change, level and source report
  audio::ProcessingOptions processing;          // its echo_delay_hint_ms is the echo delay hint
  audio::RecordingMode mode = audio::RecordingMode::both;
};

// One written track file.
struct EngineTrack {
  audio::SourceKind source = audio::SourceKind::mic;
  std::filesystem::path path;
  std::uint64_t samples = 0;
};

// What a stopped session hands back.
struct EngineStop {
  std::filesystem::path folder;
  std::vector<EngineTrack> tracks;  // mic before system
  std::uint64_t duration_ms = 0;    // the longest track's samples * 125 / 2000
};

// A running session. Its owner calls one member at a time (RecordingState serialises them under its lock,
// except stop, which runs after the session was taken out).
class EngineSession {
 public:
  virtual ~EngineSession() = default;
  // Only while recording, else InvalidState "只有录音中才能暂停"; reports `paused` to the sink on this
  // thread before returning.
  virtual expected<void, audio::AudioError> pause() = 0;
  // Only while paused, else InvalidState "只有暂停中才能继续"; reports `recording` on this thread.
  virtual expected<void, audio::AudioError> resume() = 0;
  virtual audio::SessionState state() const = 0;
  // Reports `stopping`, stops the sources, closes the buses (ending every hook's subscriber), joins the
  // engine's threads, reports `idle`. The session is spent afterwards, whatever the outcome.
  virtual expected<EngineStop, audio::AudioError> stop() = 0;
};

class RecordingEngine {
 public:
  virtual ~RecordingEngine() = default;
  // Creates the folder, reports `starting`, runs the hooks, opens the track files, starts the sources and
  // reports `recording`, all on the calling thread. Blocks; never on the main thread.
  virtual expected<std::unique_ptr<EngineSession>, audio::AudioError> start(EngineConfig config) = 0;
};

}  // namespace mavren::app
