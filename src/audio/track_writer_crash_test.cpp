// Crash safety: a writer in a child process is killed with SIGKILL at several points; its files are then
// repaired and read back with libsndfile, which must find every sample that was synced before the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

#include "audio/track_writer.h"
#include "audio/track_writer_testing.h"

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_wav;

constexpr std::array<const char*, 2> kTracks = {"mic.wav", "system.wav"};
constexpr std::size_t kFrame = 160;
constexpr int kFrames = 1500;  // 15 s of audio per track

float pattern(std::size_t track, std::uint64_t i) {
  return static_cast<float>(static_cast<int>((i * 37 + track * 11) % 2001) - 1000) / 1001.0f;
}

// What the child has done after one frame: samples appended per track, and how many of them the last header
// refresh synced to disk.
struct Progress {
  std::uint64_t appended = 0;
  std::uint64_t synced = 0;
};

// The child: writes 10 ms frames to two tracks on a clock that moves 10 ms per frame, reporting after every
// frame; after frame `hold_after` (if any) it waits forever, so that the kill finds it there.
[[noreturn]] void run_child(const std::filesystem::path& dir, int report_fd, std::optional<int> hold_after) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<TrackWriter> writers;
  for (const char* name : kTracks) {
    auto writer = TrackWriter::create(dir / name, clock);
    if (!writer) ::_exit(2);
    writers.push_back(std::move(*writer));
  }
  Progress progress;
  auto last_sync = clock->monotonic();
  auto report = [&] {
    if (::write(report_fd, &progress, sizeof progress) != sizeof progress) ::_exit(3);
  };
  report();
  if (hold_after == 0) ::pause();
  std::array<float, kFrame> frame{};
  for (int f = 1; f <= kFrames; ++f) {
    for (std::size_t t = 0; t < writers.size(); ++t) {
      for (std::size_t k = 0; k < kFrame; ++k) frame[k] = pattern(t, progress.appended + k);
      if (!writers[t].write_samples(frame)) ::_exit(4);
    }
    progress.appended += kFrame;
    // A write made 2 s or more after the last refresh refreshes the header and syncs.
    if (clock->monotonic() - last_sync >= 2s) {
      progress.synced = progress.appended;
      last_sync = clock->monotonic();
    }
    report();
    if (hold_after == f) ::pause();
    clock->advance(10ms);
  }
  ::pause();
  ::_exit(0);
}

struct KillPoint {
  const char* name;
  std::optional<int> hold_after;  // none: the child runs free and is killed wherever it is
  int kill_after;                 // reports received (frames done) before the kill
};

TEST(TrackWriterCrash, KilledWriterLeavesRepairableFilesWithEverySyncedSample) {
  const KillPoint points[] = {
      {"right after creation", 0, 0},
      {"before the first refresh", 150, 150},
      {"right after the first refresh", 201, 201},
      {"one frame before a refresh", 400, 400},
      {"mid-stream", 1234, 1234},
      {"running free, early", std::nullopt, 30},
      {"running free, late", std::nullopt, 777},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(dir.path(), fds[1], point.hold_after);
    }
    ::close(fds[1]);
    Progress last;
    int frames = -1;
    while (frames < point.kill_after) {
      ASSERT_EQ(::read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
      ++frames;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exited by itself: " << status;
    ::close(fds[0]);

    for (std::size_t t = 0; t < kTracks.size(); ++t) {
      SCOPED_TRACE(kTracks[t]);
      const auto path = dir / kTracks[t];
      // Before the repair the file is already a valid WAV holding the synced samples.
      auto stale = read_wav(path);
      ASSERT_TRUE(stale.has_value());
      EXPECT_GE(stale->samples.size(), last.synced);

      auto repaired = repair_track(path);
      ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
      EXPECT_GE(*repaired, last.synced);
      if (point.hold_after) {
        // Only what sat in the 8192-byte buffer is lost.
        EXPECT_LE(*repaired, last.appended);
        EXPECT_LE(last.appended - *repaired, kTrackBufferBytes / 2);
      }
      auto wav = read_wav(path);
      ASSERT_TRUE(wav.has_value());
      EXPECT_EQ(wav->sample_rate, 16000);
      EXPECT_EQ(wav->channels, 1);
      ASSERT_EQ(wav->samples.size(), *repaired);
      for (std::size_t i = 0; i < wav->samples.size(); ++i) {
        ASSERT_EQ(wav->samples[i], to_pcm16(pattern(t, i))) << "sample " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mavren::audio
