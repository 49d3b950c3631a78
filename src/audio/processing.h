// Voice processing of a recording's 10 ms frames: echo cancellation of the microphone against the system
// sound as far end, noise suppression, automatic gain control and a high-pass filter, per source, on
// webrtc-audio-processing 0.3.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "audio/frame_bus.h"
#include "audio/records.h"
#include "common/result.h"
#include "common/thread.h"

namespace webrtc {
class AudioProcessing;
}

namespace mavren::audio {

// Every module call takes and gives one 10 ms block of 16 kHz mono: one frame.
inline constexpr std::size_t kProcessorBlock = kFrameSamples;

// The echo delay hint is clamped to this range (ms).
inline constexpr int kMaxEchoDelayMs = 500;

// What one module instance does. VoiceModule::settings reads it back from the module itself.
struct ModuleSettings {
  bool echo_cancel = false;
  std::optional<NoiseLevel> noise_suppression;
  bool auto_gain = false;
  bool high_pass = false;
  int stream_delay_ms = 0;  // how far the echo lags its far end; only with echo_cancel

  friend bool operator==(const ModuleSettings&, const ModuleSettings&) = default;
};

// One instance of the voice-processing module (RAII over webrtc::AudioProcessing), 16 kHz mono in and out.
// Not thread-safe: one thread at a time (the processor thread once recording).
class VoiceModule {
 public:
  // None when the module cannot be built or refuses a setting.
  static std::optional<VoiceModule> create(const ModuleSettings& settings);

  VoiceModule(VoiceModule&&) noexcept = default;
  VoiceModule& operator=(VoiceModule&&) noexcept = default;
  VoiceModule(const VoiceModule&) = delete;
  VoiceModule& operator=(const VoiceModule&) = delete;
  ~VoiceModule() = default;

  ModuleSettings settings() const;

  // Feeds one block of the far-end (reference) stream; `scratch` receives what the module makes of it,
  // which nobody needs. False when the module refused the block.
  bool analyze_far_end(std::span<const float, kProcessorBlock> far, std::span<float, kProcessorBlock> scratch);

  // Processes one block of the near-end (capture) stream into `out`. False when the module refused it;
  // `out` is then unspecified.
  bool process(std::span<const float, kProcessorBlock> near, std::span<float, kProcessorBlock> out);

 private:
  struct Delete {
    void operator()(webrtc::AudioProcessing* apm) const noexcept;
  };

  VoiceModule(webrtc::AudioProcessing* apm, int stream_delay_ms);

  std::unique_ptr<webrtc::AudioProcessing, Delete> apm_;
  int stream_delay_ms_ = 0;
};

// The processors of one recording. Built once before any source starts; afterwards owned and used only by
// the thread `audio-processor`. Adaptive state (echo path, noise estimate, gain) lives for the recording.
struct VoiceProcessors {
  std::optional<VoiceModule> mic;
  std::optional<VoiceModule> system;
  std::array<float, kProcessorBlock> scratch{};  // every processor writes its output here first
  bool echo_active = false;                      // the microphone processor cancels echo
};

// The processors that `options` ask for, given whether the recording has a system source; none when no
// source needs one (then frames go straight to the main bus). A source whose module cannot be built is
// left without a processor, silently. Any thread.
std::optional<VoiceProcessors> build_processors(const ProcessingOptions& options, bool has_system_source);

// The frame to publish for `frame`. A system frame is first handed to the microphone processor as far end
// when echo cancellation is active; each frame then goes through its own source's processor. A frame
// without its 160 samples passes through unchanged.
AudioFrame process_frame(VoiceProcessors& processors, const AudioFrame& frame);

// `frame` through the processor of `which`: a new frame with the processed samples and the input's seq and
// source; the input itself when that processor is absent or the module refuses the frame.
AudioFrame run_processor(VoiceProcessors& processors, const AudioFrame& frame, SourceKind which);

// Body of the thread `audio-processor`: every frame of the raw-bus subscription, in order, through
// process_frame onto the main bus, until the raw bus is closed and its queue drained.
void processor_loop(VoiceProcessors& processors, FrameReceiver& raw, AudioBus& main);

// Starts the thread `audio-processor` running processor_loop; it owns the processors and the subscription.
// Device with the system's text when the thread cannot be created. Join it after closing the raw bus.
expected<NamedThread, AudioError> start_processor(VoiceProcessors processors, FrameReceiver raw,
                                                  std::shared_ptr<AudioBus> main);

}  // namespace mavren::audio
