// Recording end to end on a private PulseAudio daemon: a tone plays into the speaker sink and another into
// the virtual microphone while the session records both; the tracks, the mixdown and the tracks a killed
// recording leaves behind are checked with an independent reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
constexpr const char* kStartedMark = "started";

// Child mode: record both sources into the folder until killed, marking the folder once recording.
[[noreturn]] void record_until_killed(const char* server, const char* folder) {
  auto session = AudioSession::start(recording(server, folder));
  if (!session) {
    std::fprintf(stderr, "child: %s\n", session.error().display().c_str());
    ::_exit(2);
  }
  std::ofstream(std::filesystem::path(folder) / kStartedMark) << "y";
  for (;;) ::pause();
}

[[maybe_unused]] const bool kChildMode = [] {
  const char* server = std::getenv(kChildServer);
  const char* folder = std::getenv(kChildFolder);
  if (server && folder) record_until_killed(server, folder);
  return false;
}();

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
  auto child = test::ChildProcess::spawn(
      {"/proc/self/exe"}, {std::string(kChildServer) + "=" + daemon_->server(), std::string(kChildFolder) + "=" +
                                                                                   folder.string()});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(folder / kStartedMark) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(folder / kStartedMark)) << "the child's recording did not start";
  const auto started_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4s);
  const auto recorded_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  ::kill(child->pid(), SIGKILL);
  const int status = child->wait();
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

}  // namespace
}  // namespace mavren::audio
