#include "platform/pulse/pulse_audio_apps.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "meeting/fake_platform.h"
#include "meeting/scan.h"
#include "platform/pulse/answer_watch.h"
#include "platform/procfs/procfs_processes.h"
#include "store/testing.h"
#include "tests/support/pulse_daemon.h"

namespace mavren::platform::pulse {
namespace {

namespace fs = std::filesystem;
using meeting::Confidence;
using meeting::MeetingDetection;
using meeting::MeetingScan;
using test::ChildProcess;
using test::PulseDaemon;
using namespace std::chrono_literals;

class PulseAudioAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(*started);
  }

  // A recorder from `source` through the program at `program` (pacat, or a renamed copy of it).
  ChildProcess record(const std::string& program, const std::string& source) {
    auto child = ChildProcess::spawn({program, "--record", "--server=" + daemon_->server(), "--device=" + source,
                                      (dir_.path() / ("rec" + std::to_string(files_++))).string()});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : ChildProcess();
  }

  // A detector over the real /proc and this daemon, whose catalog knows the player by its program name.
  std::unique_ptr<meeting::MeetingDetector> detector() {
    auto catalog = meeting::apply_catalog_overrides(meeting::load_builtin_catalog(),
                                                    {{}, {{"player", "Player", "pacat"}}});
    return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                      std::make_unique<procfs::ProcfsProcessSource>(),
                                                      std::make_unique<PulseAudioApps>(daemon_->server()));
  }

  // Scans until `done` holds for a scan (streams take a moment to appear and to go); the last scan.
  template <class Done>
  static MeetingScan scan_until(meeting::MeetingDetector& d, Done done) {
    MeetingScan scan;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      scan = d.scan_meeting_candidates();
      if (done(scan)) break;
      std::this_thread::sleep_for(50ms);
    }
    return scan;
  }

  std::unique_ptr<PulseDaemon> daemon_;
  store::testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(PulseAudioAppsTest, MicrophoneUseAndPlaybackGradeThePick) {
  auto d = detector();
  auto player = daemon_->play_tone(PulseDaemon::kSpeaker, 440, 30, 0.3f, 1);
  ASSERT_TRUE(player) << player.error();
  auto recorder = record("pacat", std::string(PulseDaemon::kMicrophone));

  // The player's program records from the microphone: it is the meeting, for sure.
  MeetingScan scan = scan_until(*d, [](const MeetingScan& s) { return !s.mic_users.empty() && !s.session_apps.empty(); });
  ASSERT_EQ(scan.mic_users.size(), 1u);
  EXPECT_EQ(scan.mic_users[0].id, "player");
  EXPECT_TRUE(scan.sessions_ok);
  EXPECT_EQ(meeting::pick_meeting_candidate(scan), (MeetingDetection{"player", "Player", Confidence::high}));

  // A program outside the catalog records; the catalog's program only plays: a guess.
  const fs::path other = dir_.path() / "othermic";
  fs::copy_file("/usr/bin/pacat", other);
  auto other_recorder = record(other.string(), std::string(PulseDaemon::kMicrophone));
  recorder.stop();
  scan = scan_until(*d, [](const MeetingScan& s) { return s.mic_users.empty() && s.mic_in_use; });
  EXPECT_TRUE(scan.mic_users.empty());
  EXPECT_TRUE(scan.mic_in_use);
  ASSERT_EQ(scan.session_apps.size(), 1u);
  EXPECT_EQ(scan.session_apps[0].id, "player");
  EXPECT_EQ(meeting::pick_meeting_candidate(scan), (MeetingDetection{"player", "Player", Confidence::medium}));
  auto no_windows = std::make_shared<meeting::FakeSystem>();
  meeting::FakeWindowSource windows(no_windows);
  const auto programs = d->list_running_programs(windows);
  // Offered: the microphone user, and the player for the sound it plays; not the sound server itself.
  EXPECT_NE(std::find(programs.begin(), programs.end(), meeting::RunningProgram{"othermic", true}), programs.end());
  EXPECT_NE(std::find(programs.begin(), programs.end(), meeting::RunningProgram{"pacat", false}), programs.end());
  EXPECT_TRUE(std::none_of(programs.begin(), programs.end(), [](const auto& p) { return p.name == "pulseaudio"; }));

  // Recording the speaker's monitor (loopback) is not microphone use: nothing is picked.
  auto loopback = record("pacat", std::string(PulseDaemon::kSpeaker) + ".monitor");
  other_recorder.stop();
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    auto outputs = daemon_->pactl({"list", "source-outputs"});
    ASSERT_TRUE(outputs) << outputs.error();
    if (outputs->find(R"(application.process.binary = "pacat")") != std::string::npos &&
        outputs->find("othermic") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  scan = scan_until(*d, [](const MeetingScan& s) { return !s.mic_in_use; });
  EXPECT_FALSE(scan.mic_in_use);
  EXPECT_EQ(meeting::pick_meeting_candidate(scan), std::nullopt);
}

// On a server shared by several users, a catalog program of another user records from the microphone and
// plays sound: that is no meeting of this user's. The same program of this user is.
TEST_F(PulseAudioAppsTest, AnotherUsersStreamsNeverCount) {
  using fs::perms;
  // The other user reaches the server's socket (anonymous access) and the program.
  fs::permissions(daemon_->runtime_dir(), perms::owner_all | perms::group_exec | perms::others_exec);
  fs::permissions(dir_.path(), perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                   perms::others_exec);
  const fs::path zoom = dir_.path() / "zoom";
  fs::copy_file("/usr/bin/pacat", zoom);
  auto as_nobody = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  zoom.string(),  "--server=" + daemon_->server()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = ChildProcess::spawn(argv, {"HOME=/nonexistent"});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : ChildProcess();
  };
  auto recorder = as_nobody({"--record", "--device=" + std::string(PulseDaemon::kMicrophone), "/dev/null"});
  auto player = as_nobody({"--playback", "--device=" + std::string(PulseDaemon::kSpeaker), "/dev/zero"});
  const std::string by_nobody = R"(application.process.user = "nobody")";
  bool both_up = false;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !both_up && std::chrono::steady_clock::now() < deadline;) {
    auto records = daemon_->pactl({"list", "source-outputs"});
    auto plays = daemon_->pactl({"list", "sink-inputs"});
    ASSERT_TRUE(records && plays);
    both_up = records->find(by_nobody) != std::string::npos && plays->find(by_nobody) != std::string::npos;
    if (!both_up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(both_up) << "the other user's streams did not come up";

  auto d = detector();
  MeetingScan scan = d->scan_meeting_candidates();
  EXPECT_FALSE(scan.mic_in_use);
  EXPECT_TRUE(scan.mic_users.empty());
  EXPECT_TRUE(scan.sessions_ok);
  EXPECT_TRUE(scan.session_apps.empty());
  EXPECT_TRUE(std::none_of(scan.running.begin(), scan.running.end(), [](const auto& c) { return c.id == "zoom"; }));
  EXPECT_EQ(meeting::pick_meeting_candidate(scan), std::nullopt);

  auto own = record(zoom.string(), std::string(PulseDaemon::kMicrophone));
  scan = scan_until(*d, [](const MeetingScan& s) { return !s.mic_users.empty(); });
  EXPECT_EQ(meeting::pick_meeting_candidate(scan), (MeetingDetection{"zoom", "Zoom", Confidence::high}));
}

TEST_F(PulseAudioAppsTest, AStoppedServerIsUnreadableWithinSecondsAndReadAgainWhenItRuns) {
  auto d = detector();
  auto player = daemon_->play_tone(PulseDaemon::kSpeaker, 440, 60, 0.3f, 1);
  ASSERT_TRUE(player) << player.error();
  MeetingScan scan = scan_until(*d, [](const MeetingScan& s) { return !s.session_apps.empty(); });
  ASSERT_EQ(scan.session_apps.size(), 1u);

  ASSERT_EQ(kill(daemon_->pid(), SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  auto pending = std::async(std::launch::async, [&] { return d->scan_meeting_candidates(); });
  const bool returned = pending.wait_for(15s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - before;
  kill(daemon_->pid(), SIGCONT);  // lets a hanging scan end, so the test can finish either way
  ASSERT_TRUE(returned) << "the scan waited on the stopped server";
  scan = pending.get();
  // One wait on the hung server for the whole scan, then both of its audio sources read as unreadable.
  EXPECT_LT(took, kAnswerLimit + 2s);
  EXPECT_FALSE(scan.sessions_ok);
  EXPECT_TRUE(scan.session_apps.empty());
  EXPECT_FALSE(scan.mic_in_use);

  scan = scan_until(*d, [](const MeetingScan& s) { return s.sessions_ok && !s.session_apps.empty(); });
  EXPECT_TRUE(scan.sessions_ok);
  EXPECT_EQ(scan.session_apps.size(), 1u);
}

TEST_F(PulseAudioAppsTest, NoServerMeansNoUseAndNoSessions) {
  PulseAudioApps apps("unix:" + (dir_.path() / "nothing").string());
  EXPECT_EQ(apps.microphone_users(), meeting::MicrophoneUse{});
  EXPECT_EQ(apps.output_session_pids(), std::nullopt);

  // A server that goes away while a source is connected: the sessions become unlisted, not empty.
  PulseAudioApps live(daemon_->server());
  EXPECT_EQ(live.output_session_pids(), std::vector<std::uint32_t>{});
  daemon_.reset();
  EXPECT_EQ(live.output_session_pids(), std::nullopt);
  EXPECT_EQ(live.microphone_users(), meeting::MicrophoneUse{});
}

}  // namespace
}  // namespace mavren::platform::pulse
