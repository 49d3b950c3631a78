// The shell's side of meeting detection hands its work off: the main thread can join a monitor that is
// reporting a meeting while the main loop does not run.
#include "app/shell/meeting_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/frame/in_process_app.h"
#include "app/meeting/meeting.h"
#include "meeting/fake_platform.h"
#include "store/store.h"
#include "tests/support/temp_dir.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;

class IdleRecorder final : public MeetingRecorder {
 public:
  std::optional<std::string> active_id(AppHandle&) override { return std::nullopt; }
  bool system_audio_available() override { return false; }
  expected<std::string, CommandError> start(AppHandle&, const audio::StartArgs&) override {
    return unexpected(CommandError::make("recording.busy", "busy"));
  }
};

TEST(ShellMeetingShell, JoinFromTheMainThreadWhileTheMonitorNotifies) {
  test::TempDir dir;
  auto store = store::Store::open(dir.path() / "mavren.db");
  ASSERT_TRUE(store) << store.error().display();
  Runtime runtime{{.workers = 1, .blocking_threads = 1}};
  InProcessApp app(runtime);
  app.states().manage(*store);
  auto system = std::make_shared<meeting::FakeSystem>();
  system->processes = {{60, std::nullopt, "zoom", "/opt/zoom/zoom", 1000}};
  system->microphone = {{"zoom"}, true};
  auto state = std::make_shared<MeetingState>(
      shell_meeting_shell(app), std::make_shared<IdleRecorder>(),
      [system](meeting::Catalog catalog) {
        return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                          std::make_unique<meeting::FakeProcessSource>(system),
                                                          std::make_unique<meeting::FakeAudioAppsSource>(system));
      },
      nullptr, system_clock(), MonitorTiming{10ms, 1});

  apply_meeting_config(app, *state, **store, meeting::MeetingConfig{true});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (app.events().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(app.events().empty());
  EXPECT_EQ(app.events().front().name, "meeting://detected");
  EXPECT_TRUE(state->pending().has_value());

  // This thread stands for the main thread: it runs no loop while it joins.
  apply_meeting_config(app, *state, **store, meeting::MeetingConfig{});
  EXPECT_FALSE(state->monitor_running());
}

}  // namespace
}  // namespace mavren::app
