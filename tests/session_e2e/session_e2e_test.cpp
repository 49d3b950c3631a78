// Recording end to end on a private PulseAudio daemon: a tone plays into the speaker sink and another into
// the virtual microphone while the session records both; the tracks, the mixdown and the tracks a killed
// recording leaves behind are checked with an independent reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cmath>
#include <numbers>
#include <thread>

#include "audio/mixdown.h"
#include "audio/session.h"
#include "audio/track_writer.h"
#include "audio/track_writer_testing.h"
#include "platform/pulse/pulse_device_layer.h"
#include "tests/support/goertzel.h"
#include "tests/support/pulse_daemon.h"

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;
using test::PulseDaemon;
using testing::TempDir;

constexpr double kSpeakerTone = 1000.0;
constexpr double kMicTone = 440.0;


// The samples of a track from `from_s` seconds on, as floats.
std::vector<float> samples_of(const std::filesystem::path& path, double from_s = 0.5) {
  auto wav = testing::read_wav(path);
  if (!wav) return {};
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(from_s * kSampleRate); i < wav->samples.size(); ++i) {
    out.push_back(static_cast<float>(wav->samples[i]) / 32768.0f);
  }
  return out;
}

// Whether each 100 ms block of the track holds the tones: the median block's power, so that the silence
// before the first samples arrive and a block broken by a lost buffer do not count. Both tones are played
// at 0.5, which gives about 0.06; what leaks in is far below.
void expect_tones(const std::filesystem::path& path, bool mic_tone, bool speaker_tone) {
  SCOPED_TRACE(path.filename().string());
  const auto x = samples_of(path);
  constexpr std::size_t kBlock = kSampleRate / 10;
  ASSERT_GE(x.size(), 10 * kBlock);
  for (auto [frequency, present] : {std::pair{kMicTone, mic_tone}, std::pair{kSpeakerTone, speaker_tone}}) {
    std::vector<double> powers;
    for (std::size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
      powers.push_back(test::goertzel_power(std::span<const float>(x).subspan(at, kBlock), frequency, kSampleRate));
    }
    std::nth_element(powers.begin(), powers.begin() + powers.size() / 2, powers.end());
    const double median = powers[powers.size() / 2];
    if (present) {
      EXPECT_GT(median, 0.03) << frequency << " Hz";
    } else {
      EXPECT_LT(median, 0.001) << frequency << " Hz";
    }
  }
}

// Both sources, without voice processing: noise suppression would take the steady tones for noise.
SessionConfig recording(const std::string& server, const std::filesystem::path& folder) {
  SessionConfig c;
  c.folder = folder;
  c.mode = RecordingMode::both;
  c.processing = {SourceProcessing{}, SourceProcessing{}, 0};
  c.device_layer = std::make_shared<platform::pulse::PulseDeviceLayer>(server);
  return c;
}

constexpr const char* kChildServer = "MAVREN_SESSION_E2E_SERVER";
constexpr const char* kChildFolder = "MAVREN_SESSION_E2E_FOLDER";
constexpr const char* kChildStopsOnUsr1 = "MAVREN_SESSION_E2E_STOP_ON_USR1";
constexpr const char* kStartedMark = "started";
constexpr const char* kTimesFile = "times";

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Child mode: record both sources into the folder, marking the folder once recording, until killed, or, with
// `stop_on_usr1`, until SIGUSR1 asks for a stop; then the tracks are finished and the monotonic times around
// the start and the stop (which go on while the process is stopped) are written to "times".
[[noreturn]] void record_in_child(const char* server, const char* folder, bool stop_on_usr1) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // before any thread exists, so that all inherit it
  const std::int64_t calling_start = monotonic_ms();
  auto session = AudioSession::start(recording(server, folder));
  if (!session) {
    std::fprintf(stderr, "child: %s\n", session.error().display().c_str());
    ::_exit(2);
  }
  const std::int64_t started = monotonic_ms();
  std::ofstream(std::filesystem::path(folder) / kStartedMark) << "y";
  if (!stop_on_usr1) {
    for (;;) ::pause();
  }
  int signal = 0;
  sigwait(&usr1, &signal);
  const std::int64_t calling_stop = monotonic_ms();
  auto stopped = (*session)->stop();
  const std::int64_t stopped_at = monotonic_ms();
  if (!stopped) {
    std::fprintf(stderr, "child: %s\n", stopped.error().display().c_str());
    ::_exit(3);
  }
  std::ofstream(std::filesystem::path(folder) / kTimesFile)
      << calling_start << ' ' << started << ' ' << calling_stop << ' ' << stopped_at << '\n';
  ::_exit(0);
}

[[maybe_unused]] const bool kChildMode = [] {
  const char* server = std::getenv(kChildServer);
  const char* folder = std::getenv(kChildFolder);
  if (server && folder) record_in_child(server, folder, std::getenv(kChildStopsOnUsr1) != nullptr);
  return false;
}();

// The longest run of exact zeros in `samples` between `from` and `to`.
std::size_t longest_zero_run(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
    run = samples[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

class SessionE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  // Starts both tones; they play well past the recording.
  void play_tones() {
    auto speaker = daemon_->play_tone(PulseDaemon::kSpeaker, kSpeakerTone, 15);
    auto mic = daemon_->feed_microphone(kMicTone, 15);
    ASSERT_TRUE(speaker && mic);
    players_.push_back(std::move(*speaker));
    players_.push_back(std::move(*mic));
    std::this_thread::sleep_for(300ms);  // the players connect and begin
  }

  // Starts this program in child mode recording into `folder`, and waits until it records.
  test::ChildProcess record_in_child_process(const std::filesystem::path& folder, bool stop_on_usr1) {
    std::vector<std::string> env{std::string(kChildServer) + "=" + daemon_->server(),
                                 std::string(kChildFolder) + "=" + folder.string()};
    if (stop_on_usr1) env.push_back(std::string(kChildStopsOnUsr1) + "=1");
    auto child = test::ChildProcess::spawn({"/proc/self/exe"}, env);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return {};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(folder / kStartedMark) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(std::filesystem::exists(folder / kStartedMark)) << "the child's recording did not start";
    return std::move(*child);
  }

  static PulseDaemon* daemon_;
  TempDir dir_;
  std::vector<test::ChildProcess> players_;
};
PulseDaemon* SessionE2E::daemon_ = nullptr;

TEST_F(SessionE2E, RecordsBothSourcesIntoEqualTracksThatHoldTheirTones) {
  play_tones();
  using std::chrono::steady_clock;
  const auto calling_start = steady_clock::now();
  auto session = AudioSession::start(recording(daemon_->server(), dir_.path() / "recording"));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto started = steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto calling_stop = steady_clock::now();
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  const auto stopped_at = steady_clock::now();
  // The tracks cover the recording's elapsed time, which began inside start and ended inside stop: on a busy
  // machine those calls take a while themselves, so the bounds are taken around them.
  const auto ms = [](steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };

  ASSERT_EQ(stopped->tracks.size(), 2u);
  const auto& mic = stopped->tracks[0];
  const auto& system = stopped->tracks[1];
  EXPECT_EQ(mic.path, dir_.path() / "recording" / "mic.wav");
  EXPECT_EQ(system.path, dir_.path() / "recording" / "system.wav");
  EXPECT_EQ(mic.samples, system.samples);
  EXPECT_GE(static_cast<double>(stopped->duration_ms), ms(calling_stop - started) - 100.0);
  EXPECT_LE(static_cast<double>(stopped->duration_ms), ms(stopped_at - calling_start) + 100.0);
  EXPECT_EQ(testing::read_wav(mic.path)->samples.size(), mic.samples);
  expect_tones(mic.path, true, false);
  expect_tones(system.path, false, true);

  const std::filesystem::path tracks[] = {mic.path, system.path};
  const auto mixed = dir_.path() / "recording" / "mixed.wav";
  auto written = mix_tracks(tracks, mixed);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, mic.samples);
  expect_tones(mixed, true, true);
}

// A recording killed with SIGKILL: its tracks, once repaired, hold all but at most the last 2 s. The
// recording runs in a fresh process (this program again, in child mode): the client library refuses to work
// in a forked copy of a process that has used it.
TEST_F(SessionE2E, AKilledRecordingLeavesTracksThatRepairWhole) {
  play_tones();
  const auto folder = dir_.path() / "recording";
  auto child = record_in_child_process(folder, false);
  ASSERT_TRUE(std::filesystem::exists(folder / kStartedMark));
  const auto started_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const auto recorded_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  ::kill(child.pid(), SIGKILL);
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  for (const char* name : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(name);
    auto repaired = repair_track(folder / name);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
    EXPECT_GE(static_cast<double>(*repaired), (recorded_ms - 2000) * kSampleRate / 1000.0);
    EXPECT_EQ(testing::read_wav(folder / name)->samples.size(), *repaired);
  }
  expect_tones(folder / "mic.wav", true, false);
  expect_tones(folder / "system.wav", false, true);
}

// The whole client stopped for 1.5 s while the sound server buffers what both sources capture: afterwards the
// buffered audio arrives late, and it is placed where it was captured, not after inserted silence.
TEST_F(SessionE2E, AStalledClientKeepsItsRealLengthWithoutInsertedSilence) {
  play_tones();
  const auto folder = dir_.path() / "recording";
  auto child = record_in_child_process(folder, true);
  ASSERT_TRUE(std::filesystem::exists(folder / kStartedMark));
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::int64_t calling_start = 0, started = 0, calling_stop = 0, stopped_at = 0;
  std::ifstream(folder / kTimesFile) >> calling_start >> started >> calling_stop >> stopped_at;
  ASSERT_GT(stopped_at, 0);
  for (const char* name : {"mic.wav", "system.wav"}) {
    SCOPED_TRACE(name);
    const auto wav = testing::read_wav(folder / name);
    ASSERT_TRUE(wav.has_value());
    const auto& samples = wav->samples;
    // As long as the recording ran, stall included, give or take 0.3 s (the start and the stop themselves
    // take a while on a busy machine, so the bounds are taken around them).
    const double ms = static_cast<double>(samples.size()) * 1000.0 / kSampleRate;
    EXPECT_GE(ms, static_cast<double>(calling_stop - started) - 300.0);
    EXPECT_LE(ms, static_cast<double>(stopped_at - calling_start) + 300.0);
    // The tones played throughout: no 10 ms of exact zeros anywhere once the start has returned (before, the
    // sources were still opening) and short of the end, where the shorter track is evened out.
    const auto opened = static_cast<std::size_t>(started - calling_start + 200) * kSampleRate / 1000;
    ASSERT_LT(opened + kSampleRate, samples.size());
    EXPECT_LT(longest_zero_run(samples, opened, samples.size() - kSampleRate / 5), kFrameSamples);
  }
  expect_tones(folder / "mic.wav", true, false);
  expect_tones(folder / "system.wav", false, true);
}

// The microphone's module unloaded mid-recording: the server's default source becomes a monitor, which is
// never taken as the microphone; its track stays silent until a real input is back.
TEST_F(SessionE2E, AMonitorIsNeverRecordedAsTheMicrophoneWhenTheMicrophoneGoes) {
  auto own = PulseDaemon::start();  // this test changes the daemon's sources
  ASSERT_TRUE(own) << own.error();
  PulseDaemon& daemon = **own;
  auto speaker = daemon.play_tone(PulseDaemon::kSpeaker, kSpeakerTone, 30);
  auto feed = daemon.feed_microphone(kMicTone, 30);
  ASSERT_TRUE(speaker && feed);
  std::this_thread::sleep_for(300ms);
  const auto remap_module = [&]() -> std::string {
    const auto modules = daemon.pactl({"list", "short", "modules"});
    if (!modules) return "";
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("module-remap-source") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return "";
  };

  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<SessionEvent> events;
  };
  auto seen = std::make_shared<Seen>();
  auto config = recording(daemon.server(), dir_.path() / "recording");
  config.sink = [seen](SessionEvent e) {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(std::move(e));
    seen->cv.notify_all();
  };
  auto heard = [&]<class T>(T, std::chrono::seconds timeout) {
    std::unique_lock lock(seen->mutex);
    return seen->cv.wait_for(lock, timeout, [&] {
      return std::any_of(seen->events.begin(), seen->events.end(),
                         [](const SessionEvent& e) { return std::holds_alternative<T>(e); });
    });
  };
  using std::chrono::steady_clock;
  const auto calling_start = steady_clock::now();
  auto session = AudioSession::start(std::move(config));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto started = steady_clock::now();
  std::this_thread::sleep_for(1500ms);

  const std::string module = remap_module();
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(daemon.pactl({"unload-module", module}));
  const auto unplugged = steady_clock::now();
  ASSERT_TRUE(heard(SourceFailedEvent{}, 10s));
  // The restarts at 1 s and at 3 s after the failure find only monitors.
  std::this_thread::sleep_for(3500ms);
  const auto default_source = daemon.pactl({"get-default-source"});
  ASSERT_TRUE(default_source);
  EXPECT_TRUE(default_source->find(".monitor") != std::string::npos) << *default_source;
  ASSERT_TRUE(daemon.pactl({"load-module", "module-remap-source", "master=" + std::string(PulseDaemon::kMicFeed) +
                                                                      ".monitor",
                            "source_name=" + std::string(PulseDaemon::kMicrophone)}));
  ASSERT_TRUE(daemon.pactl({"set-default-source", std::string(PulseDaemon::kMicrophone)}));
  ASSERT_TRUE(heard(SourceRecoveredEvent{}, 15s));
  const auto recovered = steady_clock::now();
  std::this_thread::sleep_for(2s);
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(std::any_of(seen->events.begin(), seen->events.end(),
                             [](const SessionEvent& e) { return std::holds_alternative<SourceLostEvent>(e); }));
  }

  // A track begins inside the start: an instant is at most this far into it, and at least that far.
  const auto at_most = [&](steady_clock::time_point t) {
    return static_cast<std::size_t>(std::chrono::duration<double>(t - calling_start).count() * kSampleRate);
  };
  const auto at_least = [&](steady_clock::time_point t) {
    return static_cast<std::size_t>(std::chrono::duration<double>(t - started).count() * kSampleRate);
  };
  const auto mic = testing::read_wav(stopped->tracks[0].path);
  ASSERT_TRUE(mic.has_value());
  // From shortly after the unplugging to shortly before the recovery: silence put in by the writer, nothing
  // captured from any monitor.
  const std::size_t gap_from = at_most(unplugged) + kSampleRate / 2;
  const std::size_t gap_to = at_least(recovered) - kSampleRate / 2;
  ASSERT_LT(gap_from + kSampleRate, gap_to);
  ASSERT_LE(gap_to, mic->samples.size());
  EXPECT_EQ(longest_zero_run(mic->samples, gap_from, gap_to), gap_to - gap_from);
  // The microphone is heard again once it is back, and the system sound never left its own track.
  std::vector<float> back;
  for (std::size_t i = at_most(recovered) + kSampleRate / 2; i < mic->samples.size() - kSampleRate / 5; ++i) {
    back.push_back(static_cast<float>(mic->samples[i]) / 32768.0f);
  }
  ASSERT_GE(back.size(), kSampleRate / 2);
  EXPECT_GT(test::goertzel_power(back, kMicTone, kSampleRate), 0.03);
  EXPECT_LT(test::goertzel_power(back, kSpeakerTone, kSampleRate), 0.001);
  expect_tones(stopped->tracks[1].path, false, true);
}

}  // namespace
}  // namespace mavren::audio
