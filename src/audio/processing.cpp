#include "audio/processing.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace mavren::audio {
namespace {

constexpr int kRate = 16000;

// The gain settings asked of the controller (headroom 5 dB, maximum gain 50 dB, initial gain 15 dB, at most
// 6 dB/s, output noise at most -50 dBFS) belong to a newer controller than this library has. Its adaptive
// digital controller takes a target peak level below full scale, the most gain its compression stage may
// add, and a limiter; the initial gain, the rate of change and the noise ceiling are its own.
constexpr int kAgcTargetLevelDbfs = 5;     // the headroom
constexpr int kAgcCompressionGainDb = 50;  // the maximum gain

webrtc::NoiseSuppression::Level to_module(NoiseLevel level) {
  switch (level) {
    case NoiseLevel::low: return webrtc::NoiseSuppression::kLow;
    case NoiseLevel::moderate: return webrtc::NoiseSuppression::kModerate;
    case NoiseLevel::high: return webrtc::NoiseSuppression::kHigh;
    case NoiseLevel::very_high: return webrtc::NoiseSuppression::kVeryHigh;
  }
  return webrtc::NoiseSuppression::kModerate;
}

NoiseLevel from_module(webrtc::NoiseSuppression::Level level) {
  switch (level) {
    case webrtc::NoiseSuppression::kLow: return NoiseLevel::low;
    case webrtc::NoiseSuppression::kModerate: return NoiseLevel::moderate;
    case webrtc::NoiseSuppression::kHigh: return NoiseLevel::high;
    case webrtc::NoiseSuppression::kVeryHigh: return NoiseLevel::very_high;
  }
  return NoiseLevel::moderate;
}

const webrtc::StreamConfig& mono_stream() {
  static const webrtc::StreamConfig config(kRate, 1);
  return config;
}

bool needs_processor(const SourceProcessing& p) {
  return p.echo_cancel || p.noise_suppression.has_value() || p.auto_gain || p.high_pass;
}

}  // namespace

void VoiceModule::Delete::operator()(webrtc::AudioProcessing* apm) const noexcept {
  delete apm;
}

VoiceModule::VoiceModule(webrtc::AudioProcessing* apm, int stream_delay_ms)
    : apm_(apm), stream_delay_ms_(stream_delay_ms) {}

std::optional<VoiceModule> VoiceModule::create(const ModuleSettings& settings) {
  webrtc::Config config;
  // Without this the module drives an analog microphone volume that we do not have, and refuses every
  // frame for want of its level.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  webrtc::AudioProcessing* raw = webrtc::AudioProcessing::Create(config);
  if (raw == nullptr) return std::nullopt;
  VoiceModule module(raw, std::clamp(settings.stream_delay_ms, 0, kMaxEchoDelayMs));
  webrtc::AudioProcessing& apm = *module.apm_;
  constexpr int ok = webrtc::AudioProcessing::kNoError;
  const webrtc::ProcessingConfig streams = {{mono_stream(), mono_stream(), mono_stream(), mono_stream()}};
  if (apm.Initialize(streams) != ok) return std::nullopt;
  if (settings.echo_cancel && apm.echo_cancellation()->Enable(true) != ok) return std::nullopt;
  if (settings.noise_suppression) {
    if (apm.noise_suppression()->set_level(to_module(*settings.noise_suppression)) != ok ||
        apm.noise_suppression()->Enable(true) != ok)
      return std::nullopt;
  }
  if (settings.auto_gain) {
    webrtc::GainControl& agc = *apm.gain_control();
    if (agc.set_mode(webrtc::GainControl::kAdaptiveDigital) != ok ||
        agc.set_target_level_dbfs(kAgcTargetLevelDbfs) != ok ||
        agc.set_compression_gain_db(kAgcCompressionGainDb) != ok || agc.enable_limiter(true) != ok ||
        agc.Enable(true) != ok)
      return std::nullopt;
  }
  if (settings.high_pass && apm.high_pass_filter()->Enable(true) != ok) return std::nullopt;
  return module;
}

ModuleSettings VoiceModule::settings() const {
  ModuleSettings s;
  s.echo_cancel = apm_->echo_cancellation()->is_enabled();
  if (apm_->noise_suppression()->is_enabled())
    s.noise_suppression = from_module(apm_->noise_suppression()->level());
  s.auto_gain = apm_->gain_control()->is_enabled();
  s.high_pass = apm_->high_pass_filter()->is_enabled();
  s.stream_delay_ms = s.echo_cancel ? stream_delay_ms_ : 0;
  return s;
}

bool VoiceModule::analyze_far_end(std::span<const float, kProcessorBlock> far,
                                  std::span<float, kProcessorBlock> scratch) {
  const float* src = far.data();
  float* dest = scratch.data();
  return apm_->ProcessReverseStream(&src, mono_stream(), mono_stream(), &dest) ==
         webrtc::AudioProcessing::kNoError;
}

bool VoiceModule::process(std::span<const float, kProcessorBlock> near, std::span<float, kProcessorBlock> out) {
  // While echo cancellation is on, a frame without a freshly set delay is refused outright and the
  // echo is never removed; the setting does not carry over from one frame to the next.
  if (apm_->echo_cancellation()->is_enabled() &&
      apm_->set_stream_delay_ms(stream_delay_ms_) != webrtc::AudioProcessing::kNoError)
    return false;
  const float* src = near.data();
  float* dest = out.data();
  return apm_->ProcessStream(&src, mono_stream(), mono_stream(), &dest) == webrtc::AudioProcessing::kNoError;
}

std::optional<VoiceProcessors> build_processors(const ProcessingOptions& options, bool has_system_source) {
  const bool echo_active = options.mic.echo_cancel && has_system_source;
  const bool mic_needs = echo_active || options.mic.noise_suppression.has_value() || options.mic.auto_gain ||
                         options.mic.high_pass;
  // The system source's echoCancel counts although its processor never cancels echo, and a processor is
  // built even when the recording has no system source.
  const bool system_needs = needs_processor(options.system);
  if (!mic_needs && !system_needs) return std::nullopt;

  VoiceProcessors processors;
  processors.echo_active = echo_active;
  if (mic_needs) {
    processors.mic = VoiceModule::create({echo_active, options.mic.noise_suppression, options.mic.auto_gain,
                                          options.mic.high_pass, echo_active ? options.echo_delay_hint_ms : 0});
  }
  if (system_needs) {
    processors.system = VoiceModule::create(
        {false, options.system.noise_suppression, options.system.auto_gain, options.system.high_pass, 0});
  }
  return processors;
}

AudioFrame run_processor(VoiceProcessors& processors, const AudioFrame& frame, SourceKind which) {
  std::optional<VoiceModule>& module = which == SourceKind::mic ? processors.mic : processors.system;
  if (!module || !frame.samples || !module->process(*frame.samples, processors.scratch)) return frame;
  return AudioFrame::make(frame.source, frame.seq, processors.scratch);
}

AudioFrame process_frame(VoiceProcessors& processors, const AudioFrame& frame) {
  if (!frame.samples) return frame;
  if (frame.source == SourceKind::system) {
    // The far end feeds the microphone's echo canceller; what the module makes of it is not needed.
    if (processors.echo_active && processors.mic) {
      processors.mic->analyze_far_end(*frame.samples, processors.scratch);
    }
    return run_processor(processors, frame, SourceKind::system);
  }
  return run_processor(processors, frame, SourceKind::mic);
}

void processor_loop(VoiceProcessors& processors, FrameReceiver& raw, AudioBus& main) {
  while (std::optional<AudioFrame> frame = raw.recv()) main.publish(process_frame(processors, *frame));
}

expected<NamedThread, AudioError> start_processor(VoiceProcessors processors, FrameReceiver raw,
                                                  std::shared_ptr<AudioBus> main) {
  struct State {
    VoiceProcessors processors;
    FrameReceiver raw;
    std::shared_ptr<AudioBus> main;
  };
  // std::function wants a copyable body; the processors and the subscription are move-only.
  auto state = std::make_shared<State>(State{std::move(processors), std::move(raw), std::move(main)});
  try {
    return NamedThread("audio-processor",
                       [state] { processor_loop(state->processors, state->raw, *state->main); });
  } catch (const std::system_error& e) {
    return make_unexpected(AudioError::device(e.code().message()));
  }
}

}  // namespace mavren::audio
