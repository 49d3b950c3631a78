// Cost of turning a 10-minute MP3 and a 10-minute M4A (AAC) into the client's 16 kHz mono WAV: the
// in-process decoder against the ffmpeg program doing the same work (`ffmpeg -i x -ar 16000 -ac 1 out.wav`,
// its start-up included), each run as a whole on real files, alternating in the same run. Prints the median
// and minimum wall time of each, their ratio (in-process ÷ program; the goal is at most 1.0), and compares
// the two outputs' lengths (they must agree within one 10 ms frame, 160 samples); exits non-zero when not.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media/child_process.h"
#include "media/decoder.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFileSeconds = 600;
constexpr long kFrameSamples = 160;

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

long wav_frames(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return -1;
  sf_close(f);
  return info.samplerate == 16000 && info.channels == 1 ? static_cast<long>(info.frames) : -1;
}

void BM_Decode(benchmark::State& state, std::string input, bool in_process) {
  const fs::path in = g_dir / input;
  const fs::path out = g_dir / (input + (in_process ? ".decoder.wav" : ".ffmpeg.wav"));
  const std::string key = input + (in_process ? " in process" : " ffmpeg program");
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = false;
    if (in_process) {
      ok = mavren::media::decode_to_wav(in, out, cancel).has_value();
    } else {
      ok = run_ffmpeg({"-i", in.string(), "-ar", "16000", "-ac", "1", out.string()});
    }
    const double seconds = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("decode failed");
      return;
    }
    state.SetIterationTime(seconds);
    g_times[key].push_back(seconds);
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
    for (bool in_process : {true, false}) {
      const std::string name = std::string("BM_Decode/") + input + (in_process ? "/in_process" : "/ffmpeg_program");
      benchmark::RegisterBenchmark(name.c_str(), BM_Decode, std::string(input), in_process)
          ->Iterations(1)
          ->Repetitions(7)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->ComputeStatistics("min", [](const std::vector<double>& v) { return minimum(v); });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "mavren-decode-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_dir = pattern;
  int status = 1;
  if (make_inputs()) {
    benchmark::Initialize(&argc, argv);
    register_benchmarks();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    status = 0;
    std::printf("\n%-8s %12s %12s %12s %12s %9s %9s %14s\n", "input", "decoder med", "decoder min", "ffmpeg med",
                "ffmpeg min", "ratio med", "ratio min", "length check");
    for (const char* input : {"in.mp3", "in.m4a"}) {
      const auto& ours = g_times[std::string(input) + " in process"];
      const auto& theirs = g_times[std::string(input) + " ffmpeg program"];
      const long a = wav_frames(g_dir / (std::string(input) + ".decoder.wav"));
      const long b = wav_frames(g_dir / (std::string(input) + ".ffmpeg.wav"));
      const bool same_length = a >= 0 && b >= 0 && std::labs(a - b) <= kFrameSamples;
      if (!same_length) status = 2;
      char check[64];
      std::snprintf(check, sizeof check, "%ld/%ld %s", a, b, same_length ? "ok" : "DIFFER");
      std::printf("%-8s %11.1fms %11.1fms %11.1fms %11.1fms %9.3f %9.3f %14s\n", input, 1e3 * median(ours),
                  1e3 * minimum(ours), 1e3 * median(theirs), 1e3 * minimum(theirs),
                  median(theirs) > 0 ? median(ours) / median(theirs) : 0.0,
                  minimum(theirs) > 0 ? minimum(ours) / minimum(theirs) : 0.0, check);
    }
  }
  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  return status;
}
