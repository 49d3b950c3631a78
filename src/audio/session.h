// The recording session: one running recording of the audio engine. It turns a SessionConfig into running
// capture sources, the threads that carry their samples to the WAV tracks (per source a capture, a pipeline
// and a supervisor thread; the writer; the processor when voice processing is on), answers pause and
// resume, reports its progress to the event sink, and stops in an order that lets every captured sample
// reach the files.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/device_layer.h"
#include "audio/frame_bus.h"
#include "audio/records.h"
#include "audio/recording_clock.h"
#include "audio/supervisor.h"
#include "audio/writer.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/thread.h"

namespace mavren::audio {

// Called once with the session's main bus during the start, on the starting thread, before any engine
// thread exists; it may subscribe and keep the subscription (the transcriber does).
using BusHook = std::function<void(AudioBus& main_bus)>;

struct SessionConfig {
  std::filesystem::path folder;  // created with its parents; the tracks go here
  RecordingMode mode = RecordingMode::both;
  std::optional<std::string> mic_device_id;     // none: the default input device
  std::optional<std::string> output_device_id;  // none: the default output device (captured by loopback)
  ProcessingOptions processing;
  EventSink sink;                  // receives every event of the session; may be empty
  std::vector<BusHook> bus_hooks;  // released when the start ends

  // Where the sources' devices come from (the PulseAudio layer in the client); required.
  std::shared_ptr<DeviceLayer> device_layer;
  // The time of the recording clock and of level events, and the microphone's first-data wait.
  std::shared_ptr<const Clock> clock = system_clock();
  CaptureTiming capture_timing;
  SupervisorTiming supervisor_timing;
};

struct StopResult {
  std::filesystem::path folder;
  std::vector<TrackResult> tracks;  // one per source, mic first
  std::uint64_t duration_ms = 0;    // the longest track's; 0 without tracks
};

class SessionShared;

// One running recording. Created by `start`; the owner calls pause, resume, state and stop one at a time
// from one thread (any). Events reach the sink from that thread (states), the writer thread (levels,
// silence) and the supervisor threads (source events); no lock of the session is held while the sink runs.
class AudioSession {
 public:
  // Builds the sources of the mode and launches them. On failure everything started is stopped again (the
  // track files keep what was written) and no thread of the session is left running; the sink has heard
  // `starting` and no later state. Errors: Io (the folder), the track writer's error, Device (a thread
  // cannot be created), a source's start error.
  static expected<std::unique_ptr<AudioSession>, AudioError> start(SessionConfig config);

  AudioSession(const AudioSession&) = delete;
  AudioSession& operator=(const AudioSession&) = delete;
  // Stops the session when `stop` was never called, discarding the result.
  ~AudioSession();

  // InvalidState "只有录音中才能暂停" unless recording.
  expected<void, AudioError> pause();
  // InvalidState "只有暂停中才能继续" unless paused.
  expected<void, AudioError> resume();
  SessionState state() const;
  const std::filesystem::path& folder() const { return folder_; }

  // Ends the recording: stops the sources, drains the pipelines, the processor and the writer, and joins
  // every thread of the session. Errors: Device "写盘线程异常退出" when the writer ended abnormally, the
  // writer's own error; InvalidState when the session was stopped before. Either way the session is spent.
  expected<StopResult, AudioError> stop();

 private:
  AudioSession() = default;
  expected<void, AudioError> launch(SessionConfig& config, std::vector<std::unique_ptr<CaptureSource>> sources);
  // Stops every source and thread, in the order that loses no sample; answers the writer's result.
  WriterResult shut_down();
  void set_state(SessionState state);

  std::filesystem::path folder_;
  EventSink sink_;
  std::shared_ptr<AudioBus> main_bus_;
  std::shared_ptr<AudioBus> raw_bus_;  // only with voice processing
  std::shared_ptr<SessionShared> shared_;
  std::optional<WriterThread> writer_;
  NamedThread processor_;
  std::vector<NamedThread> supervisors_;  // in kind order
  bool spent_ = false;                    // stop (or the failed start's clean-up) has run

  mutable std::mutex state_mutex_;  // guards state_
  SessionState state_ = SessionState::starting;
};

}  // namespace mavren::audio
