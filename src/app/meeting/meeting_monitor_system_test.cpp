// Meeting detection against a private PulseAudio daemon that stops answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/meeting/meeting.h"
#include "app/meeting/meeting_fakes.h"
#include "meeting/scan.h"
#include "platform/procfs/procfs_processes.h"
#include "platform/pulse/pulse_audio_apps.h"
#include "store/store.h"
#include "store/testing.h"
#include "tests/support/pulse_daemon.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;

TEST(MeetingMonitorSystem, TurningDetectionOffReturnsWithinSecondsWhileTheSoundServerIsStopped) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  const std::string server = (*daemon)->server();
  store::testing::TempDir dir;
  auto store = store::Store::open(dir.path() / "mavren.db");
  ASSERT_TRUE(store) << store.error().display();
  Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  InProcessApp app{runtime};
  auto state = std::make_shared<MeetingState>(
      std::make_shared<meeting_testing::FakeShell>(), std::make_shared<meeting_testing::FakeRecorder>(),
      [server](meeting::Catalog catalog) {
        return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                          std::make_unique<platform::procfs::ProcfsProcessSource>(),
                                                          std::make_unique<platform::pulse::PulseAudioApps>(server));
      },
      nullptr, system_clock(), MonitorTiming{100ms, 1});  // scans back to back, so one is always under way
  app.states().manage(*store);
  app.states().manage(state);
  auto call = [&](const std::string& payload) {
    return app.call(command_table(), "meeting_set_config", json::parse(payload).value()).get();
  };

  ASSERT_EQ(call(R"({"config":{"enabled":true}})"), Settlement(json::Value(nullptr)));
  std::this_thread::sleep_for(500ms);  // a few scans: the monitor is connected to the daemon
  const pid_t pid = (*daemon)->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(500ms);  // the next scan now waits on the stopped daemon

  const auto before = std::chrono::steady_clock::now();
  auto off = std::async(std::launch::async, [&] { return call(R"({"config":{"enabled":false}})"); });
  const bool returned = off.wait_for(15s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - before;
  kill(pid, SIGCONT);  // lets a hanging call end, so the test can finish either way
  ASSERT_TRUE(returned) << "meeting_set_config waited on the stopped sound server";
  EXPECT_EQ(off.get(), Settlement(json::Value(nullptr)));
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(state->monitor_running());
  stop_meeting_monitor(*state);
}

}  // namespace
}  // namespace mavren::app
