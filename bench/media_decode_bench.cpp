// Cost of turning a 10-minute MP3 and a 10-minute M4A (AAC) into the client's 16 kHz mono WAV: the
// in-process decoder against the ffmpeg program doing the same work (`ffmpeg -i x -ar 16000 -ac 1 out.wav`,
// its start-up included), each run as a whole on real files. Each repetition runs both sides, the one going
// first changing every time. Prints the median and minimum wall time of each, their ratio (in-process ÷
// program; the goal is at most 1.0), and compares the two outputs: lengths within one 10 ms frame (160
// samples), and the samples themselves, by their correlation at the best shift within a frame (the two
// resamplers' delays may differ by a few samples); exits non-zero when either check fails.
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "checked_main.h"
#include "media/child_process.h"
#include "media/decoder.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFileSeconds = 600;
constexpr long kFrameSamples = 160;
// Two good decoders and resamplers of the same file agree far closer than this; a wrong rate, channel mix
// or a shifted or damaged stretch falls well below it.
constexpr double kMinCorrelation = 0.99;

fs::path g_dir;
std::map<std::string, std::vector<double>> g_times;  // per benchmark, seconds of each run

bool run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = mavren::media::run_captured(kFfmpeg, all, std::chrono::minutes(10));
  if (!run || run->exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", run ? run->err.c_str() : run.error().message().c_str());
    return false;
  }
  return true;
}

// 10 minutes of a 1 kHz tone over pink noise, 44.1 kHz stereo, as 128 kbit/s MP3 and AAC-LC in M4A.
bool make_inputs() {
  const std::string source = "sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(kFileSeconds);
  const std::string noise = "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=" +
                            std::to_string(kFileSeconds);
  for (const auto& [name, codec] : {std::pair<std::string, std::string>{"in.mp3", "libmp3lame"}, {"in.m4a", "aac"}}) {
    if (!run_ffmpeg({"-f", "lavfi", "-i", source, "-f", "lavfi", "-i", noise, "-filter_complex",
                     "[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0", "-c:a", codec, "-b:a", "128k",
                     (g_dir / name).string()})) {
      return false;
    }
  }
  return true;
}

// The samples of a 16 kHz mono WAV; empty when it is not one.
std::vector<float> wav_samples(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> samples;
  if (info.samplerate == 16000 && info.channels == 1) {
    samples.resize(static_cast<std::size_t>(info.frames));
    samples.resize(static_cast<std::size_t>(sf_read_float(f, samples.data(), info.frames)));
  }
  sf_close(f);
  return samples;
}

// The correlation of `a` and `b` (whole files), with `b` shifted by `shift` samples.
double correlation_at(const std::vector<float>& a, const std::vector<float>& b, long shift, long length) {
  double ab = 0, aa = 0, bb = 0;
  for (long i = kFrameSamples; i < length - kFrameSamples; ++i) {
    const double x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i + shift)];
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1;
}

// The correlation of the two outputs over their whole common length, at the shift (up to one frame either
// way) that fits their first 10 s best.
double best_correlation(const std::vector<float>& a, const std::vector<float>& b) {
  const long length = static_cast<long>(std::min(a.size(), b.size()));
  if (length < 4 * kFrameSamples) return -1;
  long best_shift = 0;
  double best = -2;
  for (long shift = -kFrameSamples; shift <= kFrameSamples; ++shift) {
    const double c = correlation_at(a, b, shift, std::min(length, 10L * 16000));
    if (c > best) best = c, best_shift = shift;
  }
  return correlation_at(a, b, best_shift, length);
}

int g_turn = 0;  // which side goes first, changing at every repetition

// One repetition: both sides on the same input, in turn; the benchmark's own time is the decoder's.
void BM_Decode(benchmark::State& state, std::string input) {
  const fs::path in = g_dir / input;
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    double decoder = 0;
    bool ok = true;
    for (int k = 0; k < 2; ++k) {
      const bool in_process = (k + g_turn) % 2 == 0;
      const fs::path out = g_dir / (input + (in_process ? ".decoder.wav" : ".ffmpeg.wav"));
      const auto t0 = std::chrono::steady_clock::now();
      const bool done = in_process ? mavren::media::decode_to_wav(in, out, cancel).has_value()
                                   : run_ffmpeg({"-i", in.string(), "-ar", "16000", "-ac", "1", out.string()});
      const double seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
      ok = ok && done;
      g_times[input + (in_process ? " in process" : " ffmpeg program")].push_back(seconds);
      if (in_process) decoder = seconds;
    }
    ++g_turn;
    if (!ok) {
      state.SkipWithError("decode failed");
      return;
    }
    state.SetIterationTime(decoder);
  }
  state.counters["x_realtime"] = benchmark::Counter(kFileSeconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void register_benchmarks() {
  for (const char* input : {"in.mp3", "in.m4a"}) {
    const std::string name = std::string("BM_Decode/") + input;
    benchmark::RegisterBenchmark(name.c_str(), BM_Decode, std::string(input))
        ->Iterations(1)
        ->Repetitions(7)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return minimum(v); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "mavren-decode-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_dir = pattern;
  int status = 1;
  if (make_inputs()) {
    register_benchmarks();
    status = mavren::bench::run_checked_benchmarks(argc, argv);
    std::printf("\n%-8s %12s %12s %12s %12s %9s %9s %16s %12s\n", "input", "decoder med", "decoder min",
                "ffmpeg med", "ffmpeg min", "ratio med", "ratio min", "length check", "correlation");
    for (const char* input : {"in.mp3", "in.m4a"}) {
      const auto& ours = g_times[std::string(input) + " in process"];
      const auto& theirs = g_times[std::string(input) + " ffmpeg program"];
      const auto a = wav_samples(g_dir / (std::string(input) + ".decoder.wav"));
      const auto b = wav_samples(g_dir / (std::string(input) + ".ffmpeg.wav"));
      const long length_a = static_cast<long>(a.size()), length_b = static_cast<long>(b.size());
      const bool same_length = length_a > 0 && length_b > 0 && std::labs(length_a - length_b) <= kFrameSamples;
      const double correlation = best_correlation(a, b);
      const bool same_samples = correlation >= kMinCorrelation;
      if (!same_length || !same_samples) status = 2;
      char check[64];
      std::snprintf(check, sizeof check, "%ld/%ld %s", length_a, length_b, same_length ? "ok" : "DIFFER");
      std::printf("%-8s %11.1fms %11.1fms %11.1fms %11.1fms %9.3f %9.3f %16s %8.5f %s\n", input, 1e3 * median(ours),
                  1e3 * minimum(ours), 1e3 * median(theirs), 1e3 * minimum(theirs),
                  median(theirs) > 0 ? median(ours) / median(theirs) : 0.0,
                  minimum(theirs) > 0 ? minimum(ours) / minimum(theirs) : 0.0, check, correlation,
                  same_samples ? "ok" : "DIFFER");
    }
  }
  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  return status;
}
