// The audio writer path: publishing on the frame bus; one hour of a two-source recording through the bus and
// the writer thread into two track files, against sox writing the same samples to 16-bit WAV files; and
// mixing two one-hour tracks, against `sox -m` on the same tracks. Every output is compared with sox's.
// Each benchmark repeats (median and min are printed); run with --benchmark_report_aggregates_only=true for
// the aggregates alone.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "checked_main.h"
#include "audio/frame_bus.h"
#include "audio/mixdown.h"
#include "audio/recording_clock.h"
#include "audio/track_writer.h"
#include "audio/writer.h"

extern char** environ;

// Counts allocations so the bench can show that publishing allocates nothing.
static std::atomic<std::uint64_t> g_allocations{0};
// None of these is inlined: GCC 12 otherwise takes the free() of their malloc() for a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace mavren;
using namespace mavren::audio;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kHourFrames = 3600 * 100;

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "mavren-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(templ.data()));
  }();
  return dir;
}

// Speech-like test signal: two tones under a slow envelope plus a little noise.
FrameSamples signal_frame(SourceKind kind, std::uint64_t frame) {
  FrameSamples s;
  const double f1 = kind == SourceKind::mic ? 220.0 : 330.0;
  std::uint32_t noise = static_cast<std::uint32_t>(frame * 2654435761u);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = static_cast<double>(frame * kFrameSamples + i) / kSampleRate;
    noise = noise * 1664525u + 1013904223u;
    const double env = 0.5 + 0.45 * std::sin(2 * M_PI * 0.3 * t);
    s[i] = static_cast<float>(env * (0.5 * std::sin(2 * M_PI * f1 * t) + 0.3 * std::sin(2 * M_PI * 3.1 * f1 * t)) +
                              (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05);
  }
  return s;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Publishing one frame to three subscribers that keep up.
void BM_BusPublish(benchmark::State& state) {
  AudioBus bus;
  std::vector<FrameReceiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(bus.subscribe());
  const AudioFrame frame = AudioFrame::make(SourceKind::mic, 0, signal_frame(SourceKind::mic, 0));
  std::uint64_t published = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    bus.publish(frame);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (++published % 1024 == 0) {
      state.PauseTiming();
      for (auto& rx : receivers) {
        while (rx.recv_timeout(std::chrono::nanoseconds(0))) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.counters["allocations_per_publish"] = static_cast<double>(allocations) / static_cast<double>(published);
}
BENCHMARK(BM_BusPublish)->Repetitions(5)->ComputeStatistics("min", [](const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
});

// A clock that moves `step` on every reading, so that the writer thread sees the same times whatever its
// pace: one reading per frame makes the time of an hour of frames an hour.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::microseconds step) : step_(step) {}
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(step_ * readings_.fetch_add(1, std::memory_order_relaxed));
  }
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  }

 private:
  const std::chrono::microseconds step_;
  mutable std::atomic<std::int64_t> readings_{0};
};

// The level events the writer owes for `frames` frame pairs read at 5 ms steps (mic at 0, 10, 20 ms ...,
// system at 5, 15, 25 ms ...), tracks opened at 0: one whenever 50 ms have passed since a track's last.
std::uint64_t expected_level_events(std::uint64_t frames) {
  std::uint64_t events = 0;
  for (std::int64_t offset : {0, 5}) {
    std::int64_t last = 0;
    for (std::uint64_t i = 0; i < frames; ++i) {
      const std::int64_t now = static_cast<std::int64_t>(i) * 10 + offset;
      if (now - last >= 50) {
        ++events;
        last = now;
      }
    }
  }
  return events;
}

std::vector<AudioFrame> minute_of_frames(SourceKind kind) {
  std::vector<AudioFrame> frames;  // one minute of distinct frames, reused
  for (std::uint64_t f = 0; f < 6000; ++f) frames.push_back(AudioFrame::make(kind, f * kFrameSamples, signal_frame(kind, f)));
  return frames;
}

// Reads a 16-bit track whole.
std::vector<std::int16_t> read_track(const std::filesystem::path& path) {
  std::vector<std::int16_t> out;
  auto reader = open_track_reader(path);
  if (!reader) return out;
  out.resize(reader->frames() * static_cast<std::size_t>(reader->channels()));
  out.resize(reader->read(out));
  return out;
}

// The largest difference between two tracks' samples (leaving out those where the second is at full scale
// when `skip_clipped`), or -1 when their lengths differ.
int max_difference(const std::filesystem::path& a, const std::filesystem::path& b, bool skip_clipped = false) {
  const auto x = read_track(a), y = read_track(b);
  if (x.size() != y.size() || x.empty()) return -1;
  int worst = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (skip_clipped && (y[i] <= -32767 || y[i] >= 32767)) continue;
    worst = std::max(worst, std::abs(int{x[i]} - int{y[i]}));
  }
  return worst;
}

// One hour of 10 ms frames from both sources, through the bus and the writer thread into two track files,
// as fast as the writer takes them. Its clocks step with every reading, so it refreshes the headers (each
// with a flush to disk) and reports levels exactly as often as in a real hour, every time. The recording
// clock is paused, so the writer never pads. The peer: sox writing the same samples (one minute's raw
// floats, repeated to an hour) to two 16-bit WAV files, without dither.
void BM_WriterOneHourTwoSources(benchmark::State& state) {
  const auto mic_frames = minute_of_frames(SourceKind::mic);
  const auto system_frames = minute_of_frames(SourceKind::system);
  for (const auto* frames : {&mic_frames, &system_frames}) {
    std::ofstream raw(work_dir() / ((*frames)[0].source == SourceKind::mic ? "mic.f32" : "system.f32"), std::ios::binary);
    for (const auto& f : *frames) raw.write(reinterpret_cast<const char*>(f.samples->data()), sizeof(FrameSamples));
  }
  const std::uint64_t want_events = expected_level_events(kHourFrames);
  double ours = 0, sox = 0;
  std::uint64_t level_events = 0;
  int difference = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto recording = std::make_shared<RecordingClock>(std::make_shared<ManualClock>());
    recording->pause();
    std::map<SourceKind, TrackEntry> tracks;
    for (SourceKind kind : {SourceKind::mic, SourceKind::system}) {
      // A track's own clock is read about once per frame of its source.
      tracks.emplace(kind, *open_track(work_dir(), kind, std::make_shared<SteppingClock>(std::chrono::milliseconds(10))));
    }
    auto events = std::make_shared<std::atomic<std::uint64_t>>(0);
    AudioBus bus;
    auto writer = WriterThread::start(
        bus.subscribe(), recording, {},
        [events](SessionEvent e) {
          if (std::holds_alternative<LevelEvent>(e)) {
            events->fetch_add(1, std::memory_order_release);
            events->notify_one();
          }
        },
        std::move(tracks), std::make_shared<SteppingClock>(std::chrono::milliseconds(5)));
    for (std::uint64_t f = 0; f < kHourFrames; ++f) {
      bus.publish(mic_frames[f % mic_frames.size()]);
      bus.publish(system_frames[f % system_frames.size()]);
      // Keep at most 1000 frame pairs in flight, far below the 4096-frame queue: the writer reports two
      // levels per five pairs, so it has taken at least the pairs before the last 1000 once it has
      // reported these.
      if (f % 500 == 499 && f >= 1000) {
        const std::uint64_t taken = 2 * ((f - 1000) / 5) - 2;
        for (auto seen = events->load(std::memory_order_acquire); seen < taken; seen = events->load()) {
          events->wait(seen);
        }
      }
    }
    bus.close();
    auto results = writer->join();
    const auto t1 = std::chrono::steady_clock::now();
    if (!results || results->size() != 2 || (*results)[0].samples != kHourFrames * kFrameSamples ||
        (*results)[1].samples != kHourFrames * kFrameSamples) {
      state.SkipWithError("the writer did not write the whole hour");
      return;
    }
    level_events = events->load();
    for (const char* kind : {"mic", "system"}) {
      if (run({"sox", "-V1", "-D", "-t", "f32", "-r", "16000", "-c", "1", (work_dir() / (std::string(kind) + ".f32")).string(),
               "-b", "16", "-e", "signed-integer", (work_dir() / (std::string("sox-") + kind + ".wav")).string(), "repeat",
               "59"}) != 0) {
        state.SkipWithError("sox failed");
        return;
      }
    }
    const auto t2 = std::chrono::steady_clock::now();
    ours += Seconds(t1 - t0).count();
    sox += Seconds(t2 - t1).count();
    state.SetIterationTime(Seconds(t1 - t0).count());
    difference = std::max({max_difference(work_dir() / "mic.wav", work_dir() / "sox-mic.wav"),
                           max_difference(work_dir() / "system.wav", work_dir() / "sox-system.wav")});
    if (level_events != want_events || difference < 0 || difference > 2) {
      state.SkipWithError("the writer's level events or samples differ from what is due");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sox_s"] = sox / n;
  state.counters["ours_over_sox"] = ours / sox;
  state.counters["level_events"] = static_cast<double>(level_events);
  // Our samples are truncated from x * 32767, sox's rounded from x * 32768.
  state.counters["max_lsb_vs_sox"] = difference;
}
BENCHMARK(BM_WriterOneHourTwoSources)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->UseManualTime();

// Mixing two one-hour tracks, and `sox -m` summing the same tracks without scaling or dither; the outputs
// are compared sample by sample. The tracks are made here, by the track writer.
void BM_MixTwoOneHourTracks(benchmark::State& state) {
  const std::vector<std::filesystem::path> tracks = {work_dir() / "mix-in-mic.wav", work_dir() / "mix-in-system.wav"};
  for (SourceKind kind : {SourceKind::mic, SourceKind::system}) {
    auto writer = TrackWriter::create(tracks[kind == SourceKind::mic ? 0 : 1], system_clock());
    const auto frames = minute_of_frames(kind);
    for (std::uint64_t f = 0; f < kHourFrames; ++f) (void)writer->write_samples(*frames[f % frames.size()].samples);
    if (!writer || !writer->refresh_header()) {
      state.SkipWithError("cannot write the input tracks");
      return;
    }
  }
  double ours = 0, sox = 0;
  int difference = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto mixed = mix_tracks(tracks, work_dir() / "mixed.wav");
    const auto t1 = std::chrono::steady_clock::now();
    const int rc = run({"sox", "-V1", "-D", "-m", "-v", "1", tracks[0].string(), "-v", "1", tracks[1].string(),
                        (work_dir() / "sox.wav").string()});
    const auto t2 = std::chrono::steady_clock::now();
    if (!mixed || *mixed != kHourFrames * kFrameSamples || rc != 0) {
      state.SkipWithError("mix or sox failed");
      return;
    }
    ours += Seconds(t1 - t0).count();
    sox += Seconds(t2 - t1).count();
    state.SetIterationTime(Seconds(t1 - t0).count());
    // The sums clip: ours at -32767..32767, sox's at -32768..32767; anywhere else they must agree exactly.
    difference = max_difference(work_dir() / "mixed.wav", work_dir() / "sox.wav", /*skip_clipped=*/true);
    if (difference != 0) {
      state.SkipWithError("the mix differs from sox's");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sox_s"] = sox / n;
  state.counters["ours_over_sox"] = ours / sox;
  state.counters["max_lsb_vs_sox_unclipped"] = difference;
}
BENCHMARK(BM_MixTwoOneHourTracks)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  const int status = mavren::bench::run_checked_benchmarks(argc, argv);
  std::error_code ec;
  std::filesystem::remove_all(work_dir(), ec);  // about 0.9 GB of tracks
  return status;
}
