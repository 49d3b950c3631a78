// The audio writer path: publishing on the frame bus, writing one hour of a two-source recording through
// the writer thread, and mixing two one-hour tracks, timed against `sox -m` on the same tracks.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

std::uintmax_t size_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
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
BENCHMARK(BM_BusPublish);

// One hour of 10 ms frames from both sources, through the bus and the writer thread into two track files.
// With argument 1 the writer's clock moves 10 ms per published frame pair, so header refreshes (each with a
// flush to disk) and level reports happen as often as in a real hour; with 0 it stands still, which leaves
// only the final refresh and shows the cost without the flushes. The recording clock is paused, so the
// writer never pads.
void BM_WriterOneHourTwoSources(benchmark::State& state) {
  const auto mic_path = work_dir() / "mic.wav";
  const auto system_path = work_dir() / "system.wav";
  std::vector<AudioFrame> mic_frames, system_frames;  // one minute of distinct frames, reused
  for (std::uint64_t f = 0; f < 6000; ++f) {
    mic_frames.push_back(AudioFrame::make(SourceKind::mic, f * kFrameSamples, signal_frame(SourceKind::mic, f)));
    system_frames.push_back(
        AudioFrame::make(SourceKind::system, f * kFrameSamples, signal_frame(SourceKind::system, f)));
  }
  const bool clock_moves = state.range(0) != 0;
  std::uint64_t level_events = 0;
  for (auto _ : state) {
    auto clock = std::make_shared<ManualClock>();
    auto recording = std::make_shared<RecordingClock>(clock);
    recording->pause();
    std::map<SourceKind, TrackEntry> tracks;
    tracks.emplace(SourceKind::mic, *open_track(work_dir(), SourceKind::mic, clock));
    tracks.emplace(SourceKind::system, *open_track(work_dir(), SourceKind::system, clock));
    auto events = std::make_shared<std::atomic<std::uint64_t>>(0);
    AudioBus bus;
    auto writer = WriterThread::start(
        bus.subscribe(), recording, {}, [events](SessionEvent) { events->fetch_add(1); }, std::move(tracks),
        clock);
    constexpr std::uint64_t kBatch = 100;  // frame pairs (1 s); two batches never overflow the 4096-frame queue
    for (std::uint64_t f = 0; f < kHourFrames; ++f) {
      bus.publish(mic_frames[f % mic_frames.size()]);
      bus.publish(system_frames[f % system_frames.size()]);
      if (clock_moves) clock->advance(std::chrono::milliseconds(10));
      if ((f + 1) % kBatch == 0) {
        // Wait until the writer is at most one buffer behind the previous batch.
        const std::uintmax_t behind = 44 + (f + 1 - kBatch) * kFrameSamples * 2;
        while (size_on_disk(mic_path) < behind || size_on_disk(system_path) < behind) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    bus.close();
    auto results = writer->join();
    if (!results || results->size() != 2 || (*results)[0].samples != kHourFrames * kFrameSamples) {
      state.SkipWithError("the writer did not write the whole hour");
      return;
    }
    level_events = events->load();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["level_events"] = static_cast<double>(level_events);
  state.SetLabel(clock_moves ? "refresh every 2 s" : "no refresh");
}
BENCHMARK(BM_WriterOneHourTwoSources)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Mixing the two one-hour tracks, and `sox -m` summing the same tracks without scaling or dither.
void BM_MixTwoOneHourTracks(benchmark::State& state) {
  const std::vector<std::filesystem::path> tracks = {work_dir() / "mic.wav", work_dir() / "system.wav"};
  if (size_on_disk(tracks[0]) < 44 + kHourFrames * kFrameSamples * 2) {
    state.SkipWithError("run BM_WriterOneHourTwoSources first");
    return;
  }
  double ours = 0, sox = 0;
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
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["sox_s"] = sox / n;
  state.counters["ours_over_sox"] = ours / sox;
}
BENCHMARK(BM_MixTwoOneHourTracks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
  }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
