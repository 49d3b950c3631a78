/*
 * Lets the recording control drive audio::AudioSession through the EngineSession and
 * RecordingEngine interfaces. Starting translates an EngineConfig into the session's own config
 * and wraps the running session in an adapter, which owns it; stopping translates the result back.
 * Errors pass through unchanged.
 */
#include "app/recording/session_engine.h"

#include <utility>

#include "audio/session.h"

namespace mavren::app {
namespace {

class SessionAdapter final : public EngineSession {
 public:
  explicit SessionAdapter(std::unique_ptr<audio::AudioSession> session) : session_(std::move(session)) {}

  expected<void, audio::AudioError> pause() override { return session_->pause(); }
  expected<void, audio::AudioError> resume() override { return session_->resume(); }
  audio::SessionState state() const override { return session_->state(); }
  expected<EngineStop, audio::AudioError> stop() override {
    auto stopped = session_->stop();
    if (!stopped) return unexpected(std::move(stopped.error()));
    // The track list starts empty and is filled below, because the two layers use different track
    // types.
    EngineStop result{std::move(stopped->folder), {}, stopped->duration_ms};
    for (auto& track : stopped->tracks) result.tracks.push_back({track.source, std::move(track.path), track.samples});
    return result;
  }

 private:
  std::unique_ptr<audio::AudioSession> session_;
};

class SessionEngine final : public RecordingEngine {
 public:
  explicit SessionEngine(std::shared_ptr<audio::DeviceLayer> layer) : layer_(std::move(layer)) {}

  expected<std::unique_ptr<EngineSession>, audio::AudioError> start(EngineConfig config) override {
    audio::SessionConfig session;
    session.folder = std::move(config.folder);
    session.mode = config.mode;
    session.mic_device_id = std::move(config.mic_device_id);
    session.output_device_id = std::move(config.output_device_id);
    session.processing = config.processing;
    session.sink = std::move(config.sink);
    // Hooks keep their order; emplace_back builds the session's hook type from each one.
    for (auto& hook : config.hooks) session.bus_hooks.emplace_back(std::move(hook));
    // Copied, not moved, so that the engine can start further sessions on the same layer.
    session.device_layer = layer_;
    auto started = audio::AudioSession::start(std::move(session));
    if (!started) return unexpected(std::move(started.error()));
    return std::make_unique<SessionAdapter>(std::move(*started));
  }

 private:
  std::shared_ptr<audio::DeviceLayer> layer_;
};

}  // namespace

std::shared_ptr<RecordingEngine> make_session_engine(std::shared_ptr<audio::DeviceLayer> devices) {
  return std::make_shared<SessionEngine>(std::move(devices));
}

}  // namespace mavren::app
