// Cost of the capture chain for a `both` recording: two 48 kHz stereo sources through their pipelines
// (downmix, resampling, framing) onto the raw bus, and the processor with the default options (echo
// cancellation against the system sound, noise suppression, gain control, high-pass) onto the main bus.
// One iteration is one second of audio, all stages on this thread; `core_fraction` is the CPU time it takes
// per second of audio (printed as seconds: "4.3ms" is 0.43 % of one core). For reference, BM_LibrariesOnly
// times the same soxr and module calls without our framing and buses. This is the chain's arithmetic
// alone, in one hot loop: what a recording costs, with its threads fed in real time, is session_bench's.
#include <soxr.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "checked_main.h"
#include "audio/pipeline.h"
#include "audio/processing.h"

namespace {

using namespace mavren::audio;

constexpr int kDeviceRate = 48000;
constexpr std::size_t kBufferFrames = 480;  // 10 ms device buffers

// One second of 48 kHz stereo: speech-like noise, different per source.
std::vector<float> device_second(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(2 * kDeviceRate);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    const float envelope = float(0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * double(i / 2) / kDeviceRate));
    out[i] = envelope * noise(rng);
    out[i + 1] = 0.8f * out[i];
  }
  return out;
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

benchmark::Counter core_fraction() {
  return benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChainBoth(benchmark::State& state) {
  const std::vector<float> mic_audio = device_second(1);
  const std::vector<float> system_audio = device_second(2);
  auto raw = std::make_shared<AudioBus>();
  auto main = std::make_shared<AudioBus>();
  auto paused = std::make_shared<std::atomic<bool>>(false);
  FrameReceiver to_processor = raw->subscribe();
  FrameReceiver to_writer = main->subscribe();
  auto [mic_writer, mic_reader] = SampleRing::create(SampleRing::kSessionCapacity);
  auto [system_writer, system_reader] = SampleRing::create(SampleRing::kSessionCapacity);
  auto mic = Pipeline::create(SourceKind::mic, std::move(mic_reader), kDeviceRate, 2, raw, paused, 0);
  auto system = Pipeline::create(SourceKind::system, std::move(system_reader), kDeviceRate, 2, raw, paused, 0);
  std::optional<VoiceProcessors> processors = build_processors(ProcessingOptions{}, true);
  if (!mic || !system || !processors || !processors->mic) {
    state.SkipWithError("chain could not be built");
    return;
  }
  // The output check: each source's frames come out in order without a gap, finite and not silent, and
  // one second in makes one second out (less the resampler's delay).
  std::map<SourceKind, std::uint64_t> next_seq, frames_of;
  std::map<SourceKind, float> peak_of;
  bool in_order = true, finite = true;
  std::size_t frames_out = 0;
  for (auto _ : state) {
    // The threads' work, one 10 ms device buffer per source at a time, on this thread.
    for (std::size_t at = 0; at < mic_audio.size(); at += 2 * kBufferFrames) {
      system_writer.push(std::span<const float>(system_audio.data() + at, 2 * kBufferFrames));
      mic_writer.push(std::span<const float>(mic_audio.data() + at, 2 * kBufferFrames));
      const uint64_t before = system->next_seq() + mic->next_seq();
      system->run_once();
      mic->run_once();
      // Take exactly what was made: an empty queue would make the receivers wait.
      for (uint64_t made = (system->next_seq() + mic->next_seq() - before) / kFrameSamples; made > 0; --made) {
        main->publish(process_frame(*processors, *to_processor.recv()));
        const auto frame = to_writer.recv();
        if (!frame) continue;
        ++frames_out;
        in_order = in_order && frame->seq == next_seq[frame->source];
        next_seq[frame->source] = frame->seq + kFrameSamples;
        ++frames_of[frame->source];
        for (float x : *frame->samples) {
          finite = finite && std::isfinite(x);
          peak_of[frame->source] = std::max(peak_of[frame->source], std::abs(x));
        }
      }
    }
  }
  state.counters["core_fraction"] = core_fraction();
  state.counters["frames_per_second"] = double(frames_out) / double(state.iterations());
  const auto due = static_cast<std::uint64_t>(state.iterations()) * 100;  // 10 ms frames per source
  for (SourceKind kind : {SourceKind::mic, SourceKind::system}) {
    if (frames_of[kind] > due || frames_of[kind] + 10 < due || !(peak_of[kind] > 0.001f)) {
      state.SkipWithError("a source's output is short, long or silent");
    }
  }
  if (!in_order || !finite) state.SkipWithError("the output has a gap, a repeated frame or a non-finite sample");
}
BENCHMARK(BM_ChainBoth)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", min_of);

// The bare library work of the same second: soxr on the two downmixed streams, and the module on 100
// far-end and 100 near-end blocks.
void BM_LibrariesOnly(benchmark::State& state) {
  const std::vector<float> mic_audio = device_second(1);
  const std::vector<float> system_audio = device_second(2);
  auto mono = [](const std::vector<float>& stereo) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (stereo[2 * i] + stereo[2 * i + 1]) / 2.0f;
    return out;
  };
  const std::vector<float> mic_mono = mono(mic_audio), system_mono = mono(system_audio);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t soxr_mic = soxr_create(kDeviceRate, 16000, 1, nullptr, &io, &quality, &runtime);
  soxr_t soxr_system = soxr_create(kDeviceRate, 16000, 1, nullptr, &io, &quality, &runtime);
  std::optional<VoiceProcessors> processors = build_processors(ProcessingOptions{}, true);
  std::vector<float> mic16(20000), system16(20000), out(160);
  for (auto _ : state) {
    std::size_t done = 0, mic_n = 0, system_n = 0;
    soxr_process(soxr_mic, mic_mono.data(), mic_mono.size(), &done, mic16.data(), mic16.size(), &mic_n);
    soxr_process(soxr_system, system_mono.data(), system_mono.size(), &done, system16.data(), system16.size(),
                 &system_n);
    for (std::size_t at = 0; at + 160 <= std::min(mic_n, system_n); at += 160) {
      processors->mic->analyze_far_end(std::span<const float, 160>(system16.data() + at, 160),
                                       processors->scratch);
      processors->mic->process(std::span<const float, 160>(mic16.data() + at, 160),
                               std::span<float, 160>(out.data(), 160));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["core_fraction"] = core_fraction();
  soxr_delete(soxr_mic);
  soxr_delete(soxr_system);
}
BENCHMARK(BM_LibrariesOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", min_of);

}  // namespace

int main(int argc, char** argv) { return mavren::bench::run_checked_benchmarks(argc, argv); }
