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
#include <cstring>
#include <fstream>
#include <cmath>
#include <numbers>
#include <optional>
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

// A capture of `source` by the sound server's own recorder, into `file` as raw 16 kHz mono 16-bit samples
// (the tracks' format), taken beside the client's recording: it holds what the source itself carried, the
// gaps of the tone players on a busy machine included. A short latency, so that the file follows closely.
test::ChildProcess capture_beside(const PulseDaemon& daemon, const std::string& source,
                                  const std::filesystem::path& file) {
  auto recorder = test::ChildProcess::spawn({"pacat", "--record", "--raw", "--format=s16le", "--rate=16000",
                                             "--channels=1", "--latency-msec=20", "--server=" + daemon.server(),
                                             "--device=" + source, file.string()});
  EXPECT_TRUE(recorder.has_value()) << recorder.error();
  return recorder ? std::move(*recorder) : test::ChildProcess{};
}

std::vector<std::int16_t> raw_samples(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

bool holds_sound(const std::filesystem::path& file) {
  const auto samples = raw_samples(file);
  return std::any_of(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; });
}

// Waits (bounded) until `done` holds; whether it did.
template <class Done>
bool wait_until(Done done, std::chrono::seconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Captures the microphone and the speaker's monitor beside the client into `folder` ("mic.raw" and
// "system.raw", after the tracks) and waits until both carry the tones, so that a recording started now hears
// them from its first samples: on a busy machine the players begin late, so their start is waited for.
std::vector<test::ChildProcess> hear_both_sources(const PulseDaemon& daemon, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::vector<test::ChildProcess> recorders;
  for (const auto& [source, name] : {std::pair{std::string(PulseDaemon::kMicrophone), "mic.raw"},
                                     std::pair{std::string(PulseDaemon::kSpeaker) + ".monitor", "system.raw"}}) {
    recorders.push_back(capture_beside(daemon, source, folder / name));
    EXPECT_TRUE(wait_until([&] { return holds_sound(folder / name); })) << source << " stays silent";
  }
  return recorders;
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

  // Starts both tones, which play well past the recording (a loaded machine may take half a minute to get
  // there), and the captures beside the client (in beside()); returns once both sources carry their tones.
  void play_tones() {
    auto speaker = daemon_->play_tone(PulseDaemon::kSpeaker, kSpeakerTone, 60);
    auto mic = daemon_->feed_microphone(kMicTone, 60);
    ASSERT_TRUE(speaker && mic);
    players_.push_back(std::move(*speaker));
    players_.push_back(std::move(*mic));
    recorders_ = hear_both_sources(*daemon_, beside());
  }
  std::filesystem::path beside() const { return dir_.path() / "beside"; }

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
  std::vector<test::ChildProcess> recorders_;
};
PulseDaemon* SessionE2E::daemon_ = nullptr;

TEST_F(SessionE2E, RecordsBothSourcesIntoEqualTracksThatHoldTheirTones) {
  ASSERT_NO_FATAL_FAILURE(play_tones());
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
  ASSERT_NO_FATAL_FAILURE(play_tones());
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
  ASSERT_NO_FATAL_FAILURE(play_tones());
  const auto folder = dir_.path() / "recording";
  auto child = record_in_child_process(folder, true);
  ASSERT_TRUE(std::filesystem::exists(folder / kStartedMark));
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  const std::int64_t resumed = monotonic_ms();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  recorders_.clear();  // the captures beside the client end after its recording, so they cover all of it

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
    // No silence inserted: once the start has returned (before, the sources were still opening) and short
    // of the end (where the shorter track is evened out), no run of exact zeros is longer than the longest
    // the source itself carried, by more than a frame (the resamplers blur a gap's edges). On a busy machine
    // the tone players underrun now and then (runs of 30-45 ms at load 15-20 on 8 cores); the server's own
    // capture of the same source, taken beside the client throughout, holds those gaps too, so it tells
    // them from silence the client puts in (the fault this guards was a 0.87 s run) however long they grow,
    // where a fixed bound between the two would only move the failure to a busier machine.
    const auto opened = static_cast<std::size_t>(started - calling_start + 200) * kSampleRate / 1000;
    ASSERT_LT(opened + kSampleRate, samples.size());
    const auto source = raw_samples(beside() / std::filesystem::path(name).replace_extension(".raw"));
    const auto sounding = [](std::int16_t s) { return s != 0; };
    const auto first = std::find_if(source.begin(), source.end(), sounding);
    const auto last = std::find_if(source.rbegin(), source.rend(), sounding).base();
    // The capture covers the recording: it began before and ended after it.
    ASSERT_GE(last - first, (calling_stop - started) * std::int64_t{kSampleRate} / 1000) << "a short capture";
    const std::size_t source_gap = longest_zero_run(source, first - source.begin(), last - source.begin());
    // Judged up to the track's last sounding sample: once the players have ended, the rest is silence by
    // nature. That must lie well past the stall (on the track, a sample is never later than the time since
    // the start was called), or there is nothing to judge.
    const auto sounding_end = static_cast<std::size_t>(
        std::find_if(samples.rbegin(), samples.rend(), sounding).base() - samples.begin());
    ASSERT_GE(sounding_end, static_cast<std::size_t>(resumed - calling_start + 500) * kSampleRate / 1000)
        << "the tones ended before the stall was over";
    const std::size_t judged_end = std::min(samples.size() - kSampleRate / 5, sounding_end);
    EXPECT_LE(longest_zero_run(samples, opened, judged_end), source_gap + kFrameSamples)
        << "the source's own longest gap: " << source_gap << " samples";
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
  // Long enough for the slowest restarts below.
  auto speaker = daemon.play_tone(PulseDaemon::kSpeaker, kSpeakerTone, 60);
  auto feed = daemon.feed_microphone(kMicTone, 60);
  ASSERT_TRUE(speaker && feed);
  const auto recorders = hear_both_sources(daemon, dir_.path() / "beside");
  const auto remap_module = [&]() -> std::string {
    const auto modules = daemon.pactl({"list", "short", "modules"});
    if (!modules) return "";
    std::istringstream lines(*modules);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("module-remap-source") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return "";
  };

  using std::chrono::steady_clock;
  // The session's events with the time each was reported, and the supervisor's restart-wait steps.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<steady_clock::time_point, SessionEvent>> events;
    int steps = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto config = recording(daemon.server(), dir_.path() / "recording");
  config.sink = [seen](SessionEvent e) {
    std::lock_guard lock(seen->mutex);
    seen->events.emplace_back(steady_clock::now(), std::move(e));
    seen->cv.notify_all();
  };
  const SupervisorTiming timing = config.supervisor_timing;
  config.supervisor_timing.sleep = [seen](std::chrono::milliseconds step) {
    {
      std::lock_guard lock(seen->mutex);
      ++seen->steps;
      seen->cv.notify_all();
    }
    std::this_thread::sleep_for(step);
  };
  // When the first event of type T was reported, waiting for it at most `timeout`.
  auto heard = [&]<class T>(T, std::chrono::seconds timeout) -> std::optional<steady_clock::time_point> {
    std::unique_lock lock(seen->mutex);
    std::optional<steady_clock::time_point> at;
    seen->cv.wait_for(lock, timeout, [&] {
      for (const auto& [time, e] : seen->events) {
        if (std::holds_alternative<T>(e)) {
          at = time;
          return true;
        }
      }
      return false;
    });
    return at;
  };
  const auto calling_start = steady_clock::now();
  auto session = AudioSession::start(std::move(config));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto started = steady_clock::now();
  std::this_thread::sleep_for(1500ms);

  const std::string module = remap_module();
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(daemon.pactl({"unload-module", module}));
  const auto unplugged = steady_clock::now();
  ASSERT_TRUE(heard(SourceFailedEvent{}, 30s));
  // The first two restarts (after waits of one and two units) find only monitors. The steps of those waits
  // are counted rather than timed: on a busy machine they take longer than they say. Once a step of the
  // third wait has begun, the second restart is over.
  const int steps_before_third = static_cast<int>(3 * timing.unit / timing.step) + 1;
  {
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->cv.wait_for(lock, 60s, [&] { return seen->steps >= steps_before_third; })) << seen->steps;
  }
  const auto default_source = daemon.pactl({"get-default-source"});
  ASSERT_TRUE(default_source);
  EXPECT_TRUE(default_source->find(".monitor") != std::string::npos) << *default_source;
  ASSERT_TRUE(daemon.pactl({"load-module", "module-remap-source", "master=" + std::string(PulseDaemon::kMicFeed) +
                                                                      ".monitor",
                            "source_name=" + std::string(PulseDaemon::kMicrophone)}));
  ASSERT_TRUE(daemon.pactl({"set-default-source", std::string(PulseDaemon::kMicrophone)}));
  // When the supervisor reported it, not when this thread got round to seeing it.
  const auto recovered = heard(SourceRecoveredEvent{}, 60s);
  ASSERT_TRUE(recovered);
  std::this_thread::sleep_for(2s);  // the microphone recorded again for a while
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_FALSE(std::any_of(seen->events.begin(), seen->events.end(),
                             [](const auto& e) { return std::holds_alternative<SourceLostEvent>(e.second); }));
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
  const std::size_t gap_to = at_least(*recovered) - kSampleRate / 2;
  ASSERT_LT(gap_from + kSampleRate, gap_to);
  ASSERT_LE(gap_to, mic->samples.size());
  EXPECT_EQ(longest_zero_run(mic->samples, gap_from, gap_to), gap_to - gap_from);
  // The microphone is heard again once it is back, and the system sound never left its own track.
  std::vector<float> back;
  for (std::size_t i = at_most(*recovered) + kSampleRate / 2; i < mic->samples.size() - kSampleRate / 5; ++i) {
    back.push_back(static_cast<float>(mic->samples[i]) / 32768.0f);
  }
  ASSERT_GE(back.size(), kSampleRate / 2);
  EXPECT_GT(test::goertzel_power(back, kMicTone, kSampleRate), 0.03);
  EXPECT_LT(test::goertzel_power(back, kSpeakerTone, kSampleRate), 0.001);
  expect_tones(stopped->tracks[1].path, false, true);
}

}  // namespace
}  // namespace mavren::audio
