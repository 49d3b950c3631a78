// A scripted recording engine for the recording control's tests: it behaves as the audio engine does towards
// its caller (folder, state reports on the caller's thread, hooks on a real bus, pause and resume rules, real
// WAV tracks at stop) without capturing anything. Tests only.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "app/recording/engine.h"
#include "audio/track_writer.h"

namespace mavren::app::testing {

// Each start records what it was given, then follows the script and returns a Session that refers
// back to this engine, so the engine must outlive its sessions. Tracks get their audio only at
// stop, when the session writes a generated tone to the files that start created. mutex_ guards
// the hold flags, the list of starts and the stop count, but not the script.
class FakeEngine final : public RecordingEngine {
 public:
  struct Script {
    std::optional<audio::AudioError> start_error;  // start fails after `starting` was reported
    std::optional<audio::AudioError> stop_error;   // stop fails after `stopping` was reported
    // Samples written to each track at stop; at 16 kHz the defaults give 1000 ms and 500 ms.
    std::map<audio::SourceKind, std::uint64_t> samples = {{audio::SourceKind::mic, 16000},
                                                          {audio::SourceKind::system, 8000}};
    bool hold_start = false;  // start waits inside the engine until release_start()
  };

  // What start received, less the sink and the hooks (counted).
  struct Started {
    std::filesystem::path folder;
    std::size_t hooks = 0;
    std::optional<std::string> mic_device_id;
    std::optional<std::string> output_device_id;
    audio::ProcessingOptions processing;
    audio::RecordingMode mode = audio::RecordingMode::both;
  };

  // Read by start when it runs and copied by stop when that runs, so a change made between the two
  // applies to the stop. `samples` needs an entry for each recorded source, or at() throws in
  // stop.
  Script script;

  expected<std::unique_ptr<EngineSession>, audio::AudioError> start(EngineConfig config) override;

  // Blocks until a start is waiting inside the engine (hold_start).
  void wait_for_held_start();
  void release_start();

  std::vector<Started> starts() const;
  int stops() const;

 private:
  class Session;
  mutable std::mutex mutex_;
  // Serves both waits, for held_ and for released_, so each change notifies all waiters. Neither
  // flag is ever cleared: after one release, later held starts pass straight through.
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<Started> starts_;
  int stops_ = 0;
};

class FakeEngine::Session final : public EngineSession {
 public:
  Session(FakeEngine& engine, EngineConfig config, std::map<audio::SourceKind, audio::TrackWriter> tracks)
      : engine_(engine), config_(std::move(config)), tracks_(std::move(tracks)) {}

  expected<void, audio::AudioError> pause() override {
    if (state_ != audio::SessionState::recording) return unexpected(audio::AudioError::invalid_state("只有录音中才能暂停"));
    report(audio::SessionState::paused);
    return {};
  }
  expected<void, audio::AudioError> resume() override {
    if (state_ != audio::SessionState::paused) return unexpected(audio::AudioError::invalid_state("只有暂停中才能继续"));
    report(audio::SessionState::recording);
    return {};
  }
  audio::SessionState state() const override { return state_; }

  expected<EngineStop, audio::AudioError> stop() override {
    report(audio::SessionState::stopping);
    bus_.close();
    {
      std::lock_guard lock(engine_.mutex_);
      ++engine_.stops_;
    }
    const auto script = engine_.script;
    EngineStop result{config_.folder, {}, 0};
    for (auto& [source, writer] : tracks_) {
      std::vector<float> tone(script.samples.at(source));
      // A square wave with a period of 40 samples: 0 to 19 are 0.25, 20 to 39 are -0.25.
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 40 < 20) ? 0.25f : -0.25f;
      if (auto written = writer.write_samples(tone); !written) return unexpected(written.error());
      if (auto fixed = writer.refresh_header(); !fixed) return unexpected(fixed.error());
      result.tracks.push_back({source, writer.path(), writer.samples()});
      // The longest track wins, and samples / 16 is rounded down: 16008 samples give 1000 ms.
      result.duration_ms = std::max(result.duration_ms, writer.samples() * 125 / 2000);
    }
    tracks_.clear();
    report(audio::SessionState::idle);
    // Fails only after the tracks are written, so the files keep their audio although the caller
    // gets no track list.
    if (script.stop_error) return unexpected(*script.stop_error);
    return result;
  }

  void report(audio::SessionState state) {
    // Set before the sink runs, so that a sink asking for the state gets the new one.
    state_ = state;
    if (config_.sink) config_.sink(audio::StateEvent{state});
  }
  audio::AudioBus& bus() { return bus_; }

 private:
  FakeEngine& engine_;
  EngineConfig config_;
  std::map<audio::SourceKind, audio::TrackWriter> tracks_;
  audio::AudioBus bus_;
  audio::SessionState state_ = audio::SessionState::starting;
};

inline expected<std::unique_ptr<EngineSession>, audio::AudioError> FakeEngine::start(EngineConfig config) {
  {
    std::unique_lock lock(mutex_);
    // Recorded before anything can fail, so starts() also lists failed starts.
    starts_.push_back({config.folder, config.hooks.size(), config.mic_device_id, config.output_device_id,
                       config.processing, config.mode});
    if (script.hold_start) {
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so wait_for_held_start and release_start can take it; an
      // earlier release lets this pass at once.
      changed_.wait(lock, [&] { return released_; });
    }
  }
  std::error_code error;
  std::filesystem::create_directories(config.folder, error);
  if (error) return unexpected(audio::AudioError::from_io(error));
  if (config.sink) config.sink(audio::StateEvent{audio::SessionState::starting});
  if (script.start_error) return unexpected(*script.start_error);
  std::map<audio::SourceKind, audio::TrackWriter> tracks;
  for (auto source : {audio::SourceKind::mic, audio::SourceKind::system}) {
    // For a single-source mode the two comparisons must agree: system mode with the system source
    // is false == false, hence wanted.
    const bool wanted = config.mode == audio::RecordingMode::both ||
                        (config.mode == audio::RecordingMode::mic) == (source == audio::SourceKind::mic);
    if (!wanted) continue;
    auto writer = audio::TrackWriter::create(config.folder / (source == audio::SourceKind::mic ? "mic.wav" : "system.wav"));
    if (!writer) return unexpected(writer.error());
    tracks.emplace(source, std::move(*writer));
  }
  // Taken out before config moves into the session, because they need that session's bus; they run
  // on this thread before `recording` is reported.
  auto hooks = std::move(config.hooks);
  auto session = std::make_unique<Session>(*this, std::move(config), std::move(tracks));
  for (auto& hook : hooks) hook(session->bus());
  session->report(audio::SessionState::recording);
  return session;
}

inline void FakeEngine::wait_for_held_start() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_; });
}

inline void FakeEngine::release_start() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

inline std::vector<FakeEngine::Started> FakeEngine::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

inline int FakeEngine::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

}  // namespace mavren::app::testing
