/*
 * Checks voice processing from its rules up to its thread, mostly with synthetic audio at 16 kHz.
 * The first test compares the processors built from given options with a table of expected
 * settings; the next feeds a single module a signal that one stage should change and measures the
 * energy before and after. The last two send interleaved system and microphone frames through a
 * whole set of processors, first by direct calls and then over two buses. Random signals use fixed
 * seeds, so a failure repeats with the same input.
 */
#include "audio/processing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace mavren::audio {
namespace {

constexpr int kRate = 16000;

// A default ProcessingOptions has microphone processing switched on, so both sources are cleared
// here. The echo delay hint is not touched and keeps its default of 60.
ProcessingOptions all_off() {
  ProcessingOptions options;
  options.mic = {};
  options.system = {};
  return options;
}

// Which processors a recording gets, and what each does, for the start options and the sources present.
TEST(BuildProcessors, RuleTable) {
  struct Case {
    std::string name;
    ProcessingOptions options;
    bool has_system;
    bool built;
    bool echo_active;
    std::optional<ModuleSettings> mic;
    std::optional<ModuleSettings> system;
  };
  const ProcessingOptions defaults;
  ProcessingOptions mic_echo_only = all_off();
  mic_echo_only.mic.echo_cancel = true;
  ProcessingOptions system_gain_only = all_off();
  system_gain_only.system.auto_gain = true;
  ProcessingOptions system_echo_only = all_off();
  system_echo_only.system.echo_cancel = true;
  auto with_hint = [](int hint) {
    ProcessingOptions options = all_off();
    options.mic.echo_cancel = true;
    options.echo_delay_hint_ms = hint;
    return options;
  };
  ProcessingOptions system_noise = all_off();
  system_noise.system.noise_suppression = NoiseLevel::very_high;
  system_noise.system.high_pass = true;

  const ModuleSettings mic_default_both{true, NoiseLevel::moderate, true, true, 60};
  // Echo cancellation needs the system sound as its reference, so with the microphone alone it is
  // off and the delay is 0 in spite of the hint of 60.
  const ModuleSettings mic_default_alone{false, NoiseLevel::moderate, true, true, 0};
  // The hint rows pin the clamp to 0..500: -20 becomes 0, 800 becomes 500, and 500 itself stays.
  // Echo cancellation asked for on the system source has no effect beyond making a processor
  // exist.
  const Case cases[] = {
      {"defaults, both", defaults, true, true, true, mic_default_both, std::nullopt},
      {"defaults, mic alone: no echo cancellation", defaults, false, true, false, mic_default_alone,
       std::nullopt},
      {"mic echo only, mic alone: nothing", mic_echo_only, false, false, false, std::nullopt, std::nullopt},
      {"mic echo only, both", mic_echo_only, true, true, true, ModuleSettings{true, {}, false, false, 60},
       std::nullopt},
      {"system gain, mic alone: a system processor all the same", system_gain_only, false, true, false,
       std::nullopt, ModuleSettings{false, {}, true, false, 0}},
      {"system echo only: a system processor doing nothing", system_echo_only, true, true, false, std::nullopt,
       ModuleSettings{}},
      {"system noise and high-pass", system_noise, true, true, false, std::nullopt,
       ModuleSettings{false, NoiseLevel::very_high, false, true, 0}},
      {"hint -20", with_hint(-20), true, true, true, ModuleSettings{true, {}, false, false, 0}, std::nullopt},
      {"hint 800", with_hint(800), true, true, true, ModuleSettings{true, {}, false, false, 500}, std::nullopt},
      {"hint 500", with_hint(500), true, true, true, ModuleSettings{true, {}, false, false, 500}, std::nullopt},
      {"everything off", all_off(), true, false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VoiceProcessors> built = build_processors(c.options, c.has_system);
    ASSERT_EQ(built.has_value(), c.built);
    if (!built) continue;
    EXPECT_EQ(built->echo_active, c.echo_active);
    ASSERT_EQ(built->mic.has_value(), c.mic.has_value());
    if (c.mic) {
      EXPECT_EQ(built->mic->settings(), *c.mic);
    }
    ASSERT_EQ(built->system.has_value(), c.system.has_value());
    if (c.system) {
      EXPECT_EQ(built->system->settings(), *c.system);
    }
  }
}

// Speech-like test signals: noise shaped by a resonance, or a voiced pulse train through two formants,
// cut into syllables. Noise suppression treats a steady tone as noise, so no pure tones here.
std::vector<float> noisy_speech(std::size_t n, unsigned seed, float gain) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out(n);
  float y1 = 0.0f, y2 = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    // Two-pole resonance: the poles have radius sqrt(0.6), about 0.77, so the filter is stable,
    // and their angle corresponds to about 1.46 kHz.
    const float y = noise(rng) + 1.3f * y1 - 0.6f * y2;
    y2 = y1;
    y1 = y;
    // Four syllables a second, fading between 0 and 1. The phrase factor below adds pauses: 1.3 s
    // at full level, then 0.4 s at 0.05, about 26 dB down.
    const float syllable = float(0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t));
    const float phrase = std::fmod(t, 1.7) < 1.3 ? 1.0f : 0.05f;
    out[i] = gain * y * syllable * phrase;
  }
  return out;
}

std::vector<float> voiced_speech(std::size_t n, float gain) {
  std::vector<float> out(n);
  double phase = 0.0;
  float a1 = 0.0f, a2 = 0.0f, b1 = 0.0f, b2 = 0.0f;
  // Each formant is a two-pole filter with coefficients 2*r*cos(w) and -r*r. The literals 0.9409
  // and 0.9025 further down are 0.97 and 0.95 squared and must change along with the radii here.
  const float c1 = float(2 * 0.97 * std::cos(2 * M_PI * 600.0 / kRate));
  const float c2 = float(2 * 0.95 * std::cos(2 * M_PI * 1800.0 / kRate));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    // Phase counts pitch periods, at 100 to 180 Hz. Taking off 1.0 at a pulse, and not resetting
    // to zero, carries the fraction over so that rounding to whole samples does not shift the
    // pitch.
    phase += (140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t)) / kRate;
    float pulse = 0.0f;
    if (phase >= 1.0) {
      phase -= 1.0;
      pulse = 1.0f;
    }
    const float a = pulse + c1 * a1 - 0.9409f * a2;
    a2 = a1;
    a1 = a;
    const float b = a + c2 * b1 - 0.9025f * b2;
    b2 = b1;
    b1 = b;
    // Voiced for 0.2 s out of every 0.35 s, and silent for the last second of every four. The
    // filters keep running through the gaps.
    const bool on = std::fmod(t, 0.35) < 0.2 && std::fmod(t, 4.0) < 3.0;
    out[i] = on ? gain * b : 0.0f;
  }
  return out;
}

double energy(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
  return sum;
}

// For energy ratios, hence 10 and not 20: a tenth of the energy is -10 dB. A silent output gives
// minus infinity, which fails even a lower bound of -1000.
double db(double ratio) {
  return 10.0 * std::log10(ratio);
}

// Feeds the module consecutive blocks in order, since its stages carry state from one to the next.
// Samples past the last whole block are not processed and stay zero in the result, which keeps the
// input's length.
std::vector<float> run(VoiceModule& module, const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i + kProcessorBlock <= in.size(); i += kProcessorBlock) {
    EXPECT_TRUE(module.process(std::span<const float, kProcessorBlock>(in.data() + i, kProcessorBlock),
                               std::span<float, kProcessorBlock>(out.data() + i, kProcessorBlock)));
  }
  return out;
}

// Each stage of the real module does its own job when switched on.
TEST(VoiceModule, EachStageActsOnItsSignal) {
  const std::size_t n = 20 * kRate;
  std::vector<float> hum(n);
  for (std::size_t i = 0; i < n; ++i) hum[i] = 0.3f * float(std::sin(2 * M_PI * 30.0 * double(i) / kRate));
  std::vector<float> hiss(n);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  for (float& s : hiss) s = noise(rng);
  const std::vector<float> quiet = voiced_speech(n, 0.004f);

  struct Case {
    std::string name;
    ModuleSettings settings;
    const std::vector<float>* input;
    double min_change_db;  // output over input energy, in the last five seconds
    double max_change_db;
  };
  const Case cases[] = {
      {"high-pass removes 30 Hz hum", {false, {}, false, true, 0}, &hum, -1000.0, -10.0},
      {"noise suppression lowers steady hiss",
       {false, NoiseLevel::high, false, false, 0},
       &hiss,
       -1000.0,
       -8.0},
      {"gain control lifts quiet speech", {false, {}, true, false, 0}, &quiet, 15.0, 1000.0},
      {"nothing enabled leaves the signal as it is", {}, &quiet, -0.1, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VoiceModule> module = VoiceModule::create(c.settings);
    ASSERT_TRUE(module);
    const std::vector<float> out = run(*module, *c.input);
    // Compares seconds 15 to 20, samples 240000 to 319999, after the stages have had time to
    // adapt. For the voiced signal this window holds speech between 16 s and 19 s, so the divisor
    // is not zero.
    const double change = db(energy(out, n - 5 * kRate, n) / energy(*c.input, n - 5 * kRate, n));
    EXPECT_GE(change, c.min_change_db);
    EXPECT_LE(change, c.max_change_db);
  }
}

// The system sound comes back into the microphone 60 ms later at -8 dB over a faint noise floor. Frames
// reach the processor as two pipelines deliver them, in bursts of a few frames per source; with the
// default delay hint the microphone loses at least 15 dB of echo once the canceller has converged.
TEST(ProcessFrame, CancelsAnEchoOfTheSystemSound) {
  const std::size_t n = 12 * kRate;
  const std::size_t lag = 60 * kRate / 1000;
  const std::vector<float> far = noisy_speech(n, 7, 0.05f);
  const std::vector<float> floor = noisy_speech(n, 11, 0.0005f);
  std::vector<float> mic(n);
  // A lag of 60 ms is 960 samples. The factor 0.4 is the -8 dB, and the test on `i` keeps the
  // unsigned index from wrapping in the first 960 samples.
  for (std::size_t i = 0; i < n; ++i) mic[i] = (i >= lag ? 0.4f * far[i - lag] : 0.0f) + floor[i];

  ProcessingOptions options = all_off();
  options.mic.echo_cancel = true;
  std::optional<VoiceProcessors> processors = build_processors(options, true);
  ASSERT_TRUE(processors && processors->mic);
  std::vector<float> out;
  std::size_t far_next = 0, mic_next = 0;
  auto frame = [](const std::vector<float>& v, std::size_t at, SourceKind source) {
    return AudioFrame::make(source, at, std::span<const float, kFrameSamples>(v.data() + at, kFrameSamples));
  };
  // System bursts run 2, 3, 4 frames and microphone bursts 3, 4, 2, so the microphone gets up to
  // two frames ahead before both reach nine after the third burst. System frames must pass through
  // process_frame although they come back unchanged: that is how the canceller gets the far
  // signal.
  for (std::size_t burst = 0; mic_next + kFrameSamples <= n; ++burst) {
    for (std::size_t k = 0; k < 2 + burst % 3 && far_next + kFrameSamples <= n;
         ++k, far_next += kFrameSamples) {
      const AudioFrame in = frame(far, far_next, SourceKind::system);
      EXPECT_EQ(process_frame(*processors, in).samples, in.samples);  // no system processor: unchanged
    }
    for (std::size_t k = 0; k < 2 + (burst + 1) % 3 && mic_next + kFrameSamples <= n;
         ++k, mic_next += kFrameSamples) {
      const AudioFrame in = frame(mic, mic_next, SourceKind::mic);
      const AudioFrame published = process_frame(*processors, in);
      ASSERT_NE(published.samples, in.samples);  // processed, not passed through
      out.insert(out.end(), published.samples->begin(), published.samples->end());
    }
  }
  // `out` grew frame by frame from the start of `mic`, so equal indices are the same moment. Its
  // size ends both ranges because a last partial frame is not sent.
  const double loss = db(energy(mic, 6 * kRate, out.size()) / energy(out, 6 * kRate, out.size()));
  EXPECT_GE(loss, 15.0);
}

// The processor thread over real buses: every raw frame reaches the main bus once, in order, with its seq
// and source; a source without a processor passes its frames through untouched (the very same samples),
// and the thread ends when the raw bus is closed and drained.
TEST(ProcessorThread, CarriesEveryFrameInOrderUntilTheRawBusCloses) {
  struct Case {
    std::string name;
    ProcessingOptions options;
    bool has_system;
    bool mic_processed;
    bool system_processed;
  };
  ProcessingOptions system_gain_only = all_off();
  system_gain_only.system.auto_gain = true;
  const Case cases[] = {
      {"defaults, both", ProcessingOptions{}, true, true, false},
      {"system gain only, mic alone", system_gain_only, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<VoiceProcessors> processors = build_processors(c.options, c.has_system);
    ASSERT_TRUE(processors);
    auto raw = std::make_shared<AudioBus>();
    auto main = std::make_shared<AudioBus>();
    FrameReceiver out = main->subscribe();
    auto thread = start_processor(std::move(*processors), raw->subscribe(), main);
    ASSERT_TRUE(thread);

    const std::vector<float> speech = noisy_speech(40 * kFrameSamples, 5, 0.1f);
    std::vector<AudioFrame> sent;
    for (std::size_t i = 0; i < 40; ++i) {
      const SourceKind source = i % 3 == 2 ? SourceKind::system : SourceKind::mic;
      sent.push_back(AudioFrame::make(
          source, 1000 + i * kFrameSamples,
          std::span<const float, kFrameSamples>(speech.data() + i * kFrameSamples, kFrameSamples)));
      raw->publish(sent.back());
    }
    sent.push_back(AudioFrame{nullptr, 7, SourceKind::mic});  // not a whole frame: passed on as it is
    raw->publish(sent.back());
    raw->close();
    // Joining first means that all output is already on the main bus, so the receives below can
    // use a zero timeout.
    EXPECT_FALSE(thread->join().has_value());

    for (const AudioFrame& in : sent) {
      auto got = out.recv_timeout(std::chrono::seconds(0));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->seq, in.seq);
      EXPECT_EQ(got->source, in.source);
      // The frame with null samples counts as unprocessed, so its pointer must come back equal,
      // that is null.
      const bool processed =
          in.samples && (in.source == SourceKind::mic ? c.mic_processed : c.system_processed);
      EXPECT_EQ(got->samples != in.samples, processed);
    }
    // Nothing may be left over: a duplicated or extra frame would show up here.
    EXPECT_FALSE(out.recv_timeout(std::chrono::seconds(0)));
  }
}

}  // namespace
}  // namespace mavren::audio
