// Meeting detection in the client: the reactions to a meeting's start and end, the commands over a real
// store file, and the monitor thread on a scripted system.
#include "app/meeting/meeting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/meeting/meeting_fakes.h"
#include "app/storage/commands.h"
#include "meeting/catalog.h"
#include "meeting/fake_platform.h"
#include "store/store.h"
#include "store/testing.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;
using meeting::Confidence;
using meeting::MeetingAction;
using meeting::MeetingConfig;
using meeting::MeetingDetection;
using meeting_testing::FakeRecorder;
using meeting_testing::FakeShell;

// Runs the real reactions, commands and monitor thread over a store file in a temporary directory,
// with the shell, the recorder and the scanned system replaced by fakes. Tests either hand events
// straight to handle_meeting_event, go through the command table with call, or let a monitor
// thread find the scripted programs.
class MeetingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir_.path() / "mavren.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    // The commands find the store and the meeting state by type, so both must be registered before
    // the first call.
    app_.states().manage(store_);
    app_.states().manage(state_);
  }
  // The monitor goes before the application it emits through.
  void TearDown() override { stop_meeting_monitor(*state_); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : app_.events()) names.push_back(e.name);
    return names;
  }
  Settlement call(const std::string& command, const std::string& payload = "{}") {
    // Blocks until the command has settled, so a test can check its effects on the next line. The
    // payload must be valid JSON, because the parse result is unwrapped unchecked.
    return app_.call(command_table(), command, json::parse(payload).value()).get();
  }
  // Waits (bounded) until the events include `name` `count` times.
  bool wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto names = event_names();
      // At least `count`, over the events since the test began: nothing clears them, so a second
      // detection is awaited with 2, not 1.
      if (static_cast<std::size_t>(std::count(names.begin(), names.end(), name)) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared first and so destroyed last, after the store members that use the file inside it.
  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  InProcessApp app_{runtime_};
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  // The factories below capture this pointer, not its contents, so what a test scripts after
  // set-up is still seen by detectors and window sources built later.
  std::shared_ptr<meeting::FakeSystem> system_ = std::make_shared<meeting::FakeSystem>();
  std::shared_ptr<MeetingState> state_ = std::make_shared<MeetingState>(
      shell_, recorder_,
      [system = system_](meeting::Catalog catalog) {
        return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                          std::make_unique<meeting::FakeProcessSource>(system),
                                                          std::make_unique<meeting::FakeAudioAppsSource>(system));
      },
      [system = system_] { return std::make_unique<meeting::FakeWindowSource>(system); }, system_clock(),
      MonitorTiming{100ms, 30});
};

// High confidence is what lets auto_start record without asking; the low-confidence browser below
// leads to a prompt under the same setting.
const MeetingDetection kZoomHigh{"zoom", "Zoom", Confidence::high};
const MeetingDetection kBrowserLow{"browser", "Browser", Confidence::low};
const meeting::MeetingEvent kEnded = meeting::MeetingEnded{};
meeting::MeetingEvent detected(MeetingDetection d) { return meeting::MeetingDetected{std::move(d)}; }
// The mode defaults to system so that a fall back to the microphone shows up as a different value
// in the start request.
MeetingConfig config(MeetingAction action, bool auto_stop = false, audio::RecordingMode mode = audio::RecordingMode::system) {
  return {true, action, mode, auto_stop};
}

// Uses the setting and confidence that would otherwise start a recording, so the active one is the
// only reason for the silence: no event, no prompt, no shell call.
TEST_F(MeetingTest, DetectedWhileRecordingDoesNothing) {
  recorder_->active = "rec-hand";
  handle_meeting_event(app_, *state_, config(MeetingAction::auto_start), detected(kZoomHigh));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(state_->pending(), std::nullopt);
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_TRUE(recorder_->starts.empty());
}

TEST_F(MeetingTest, DetectedOffersThePrompt) {
  struct Case {
    MeetingAction action;
    MeetingDetection detection;
  };
  // notify always prompts; auto_start prompts for a low-confidence pick.
  for (const auto& c : std::vector<Case>{{MeetingAction::notify, kZoomHigh}, {MeetingAction::auto_start, kBrowserLow}}) {
    // Only the shell's list is cleared between the cases. The events and the first prompt stay,
    // which is why the checks look at the last event and expect the second detection to replace
    // the first.
    shell_->clear();
    handle_meeting_event(app_, *state_, config(c.action), detected(c.detection));
    EXPECT_EQ(state_->pending(), c.detection);
    const std::string name = c.detection.app_name;
    // The order matters: tray and widget are rebuilt from the pending prompt, and the notification
    // follows them.
    EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"tray", "widget", "notify T: " + name + " 开会了, " + name}));
    EXPECT_EQ(app_.events().back().name, "meeting://detected");
    EXPECT_EQ(app_.events().back().payload, json::write(c.detection));
  }
  EXPECT_TRUE(recorder_->starts.empty());
}

TEST_F(MeetingTest, AutomaticStartUsesTheModeWhenSystemAudioIsThere) {
  for (bool system_audio : {true, false}) {
    // The pass before left "rec-auto" active, and a detection during a recording does nothing, so
    // without this reset the second pass would see no start.
    recorder_->active.reset();
    recorder_->system_audio = system_audio;
    recorder_->starts.clear();
    shell_->clear();
    handle_meeting_event(app_, *state_, config(MeetingAction::auto_start), detected(kZoomHigh));
    ASSERT_EQ(recorder_->starts.size(), 1u);
    // The configured mode is system in both passes; without system audio the request must fall
    // back to mic, while the microphone id still comes from the stored defaults.
    EXPECT_EQ(recorder_->starts[0].mode, system_audio ? audio::RecordingMode::system : audio::RecordingMode::mic);
    EXPECT_EQ(recorder_->starts[0].mic_device_id, "stored-mic");
    EXPECT_EQ(state_->auto_started(), "rec-auto");
    EXPECT_EQ(state_->pending(), std::nullopt);
    // No "tray" or "widget" line: an automatic start leaves no prompt, and detection asks for
    // neither refresh itself.
    EXPECT_EQ(shell_->calls(), (std::vector<std::string>{system_audio ? "defaults system" : "defaults no-system",
                                                         "notify T: 已为 Zoom 开始录音"}));
  }
}

TEST_F(MeetingTest, AutomaticStartFailureNotifiesTheError) {
  recorder_->fail = true;
  handle_meeting_event(app_, *state_, config(MeetingAction::auto_start), detected(kZoomHigh));
  // The error's own message becomes the body, under the error title instead of the meeting title.
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"defaults system", "notify 出错: 已有录音在进行"}));
  EXPECT_EQ(state_->auto_started(), std::nullopt);
  EXPECT_EQ(state_->pending(), std::nullopt);
  // The page still hears of the meeting although the start failed, yet no prompt is left behind to
  // retry from.
  EXPECT_EQ(event_names(), std::vector<std::string>{"meeting://detected"});
}

// A stop needs three things together: detection started a recording, that same id is still active,
// and auto stop is on. Each row after the first breaks at least one of them.
TEST_F(MeetingTest, EndedStopsOnlyTheRecordingDetectionStarted) {
  struct Case {
    std::string name;
    std::optional<std::string> auto_started;
    std::optional<std::string> active;
    bool auto_stop;
    bool pending;
    std::optional<std::string> stopped;
  };
  const std::vector<Case> cases = {
      {"auto start, auto stop", "rec-auto", "rec-auto", true, false, "rec-auto"},
      {"auto start, no auto stop", "rec-auto", "rec-auto", false, false, std::nullopt},
      {"started by hand", std::nullopt, "rec-hand", true, true, std::nullopt},
      // The automatic one was stopped by hand and another started by hand: that one goes on.
      {"another recording by now", "rec-auto", "rec-hand", true, false, std::nullopt},
      {"nothing active", "rec-auto", std::nullopt, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    shell_->clear();
    // A row without an id sets nothing and relies on the row before having cleared it. So "started
    // by hand" also shows that the id is dropped when auto stop is off and nothing was stopped.
    if (c.auto_started) state_->set_auto_started(*c.auto_started);
    if (c.pending) state_->set_pending(kZoomHigh);
    recorder_->active = c.active;
    const std::size_t events_before = app_.events().size();
    handle_meeting_event(app_, *state_, config(MeetingAction::auto_start, c.auto_stop), kEnded);
    std::vector<std::string> expected = {"tray", "widget"};
    // The stop names the id, so the shell can check that this recording is still the active one
    // when its own thread gets to it.
    if (c.stopped) expected.push_back("toggle stop " + *c.stopped);
    EXPECT_EQ(shell_->calls(), expected) << c.name;
    // One end event in each row, whether or not a prompt was pending or a recording was stopped.
    ASSERT_EQ(app_.events().size(), events_before + 1) << c.name;
    EXPECT_EQ(app_.events().back().name, "meeting://ended") << c.name;
    EXPECT_EQ(app_.events().back().payload, json::Value(nullptr)) << c.name;
    EXPECT_EQ(state_->pending(), std::nullopt) << c.name;
    EXPECT_EQ(state_->auto_started(), std::nullopt) << c.name;
  }
}

TEST_F(MeetingTest, PromptCommands) {
  // No prompt: accept does nothing.
  EXPECT_EQ(call("meeting_accept"), Settlement(json::Value(nullptr)));
  // With no prompt to take, accepting does not even refresh the tray.
  EXPECT_TRUE(shell_->calls().empty());
  EXPECT_EQ(call("meeting_pending"), Settlement(json::Value(nullptr)));

  state_->set_pending(kZoomHigh);
  EXPECT_EQ(call("meeting_pending"), Settlement(json::write(kZoomHigh)));
  EXPECT_EQ(call("meeting_dismiss"), Settlement(json::Value(nullptr)));
  EXPECT_EQ(state_->pending(), std::nullopt);
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"tray", "widget"}));

  // A recording runs: the prompt goes, no second recording.
  shell_->clear();
  state_->set_pending(kZoomHigh);
  recorder_->active = "rec-hand";
  EXPECT_EQ(call("meeting_accept"), Settlement(json::Value(nullptr)));
  // Accepting refreshes only the tray here, whereas dismissing above refreshed tray and widget.
  // The missing "toggle start" shows that the running recording was respected.
  EXPECT_EQ(shell_->calls(), std::vector<std::string>{"tray"});

  shell_->clear();
  state_->set_pending(kZoomHigh);
  recorder_->active.reset();
  EXPECT_EQ(call("meeting_accept"), Settlement(json::Value(nullptr)));
  // The start carries no id and goes through the shell's toggle; the fake recorder's start is not
  // involved.
  EXPECT_EQ(shell_->calls(), (std::vector<std::string>{"tray", "toggle start"}));
  EXPECT_EQ(state_->pending(), std::nullopt);
  // An accepted prompt counts as a recording started by hand, so the meeting's end will not stop
  // it even with auto stop on.
  EXPECT_EQ(state_->auto_started(), std::nullopt);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(MeetingTest, ConfigCommandsOverTheStore) {
  // Nothing is stored yet, so this is the default configuration, with detection off. The text
  // comparison also pins the field names and their order.
  EXPECT_EQ(json::dump(call("meeting_get_config").value()),
            R"({"enabled":false,"action":"notify","mode":"both","autoStop":false})");
  EXPECT_EQ(call("meeting_is_running"), Settlement(json::Value(false)));

  EXPECT_EQ(call("meeting_set_config", R"({"config":{"enabled":true}})"), Settlement(json::Value(nullptr)));
  // The payload gave only `enabled`; the fields left out took their defaults.
  EXPECT_EQ(call("meeting_get_config").value(), json::write(MeetingConfig{true}));
  EXPECT_EQ(call("meeting_is_running"), Settlement(json::Value(true)));

  // Rejected before saving: the monitor runs on, the stored value stays.
  EXPECT_FALSE(call("meeting_set_config", R"({"config":{"enabled":false,"action":"record"}})").has_value());
  // The rejected payload also said enabled false, so a monitor still running proves that no part
  // of it was applied.
  EXPECT_EQ(call("meeting_is_running"), Settlement(json::Value(true)));
  EXPECT_EQ(call("meeting_get_config").value(), json::write(MeetingConfig{true}));

  // Disabling withdraws a prompt silently.
  state_->set_pending(kZoomHigh);
  EXPECT_EQ(call("meeting_set_config", R"({"config":{"enabled":false}})"), Settlement(json::Value(nullptr)));
  EXPECT_EQ(call("meeting_is_running"), Settlement(json::Value(false)));
  EXPECT_EQ(state_->pending(), std::nullopt);
  // Neither the withdrawn prompt nor the stopped monitor reports an end to the page.
  EXPECT_TRUE(app_.events().empty());

  // Apps while disabled: saved, nothing starts.
  EXPECT_EQ(call("meeting_set_apps",
                 R"({"overrides":{"disabled":["zoom"],"custom":[{"id":"huddle","name":"Huddle","process":"huddle"}]}})"),
            Settlement(json::Value(nullptr)));
  EXPECT_EQ(call("meeting_is_running"), Settlement(json::Value(false)));
  const json::Value apps = call("meeting_list_apps").value();
  // A disabled built-in app keeps its row, so the list is the whole built-in catalog plus the one
  // custom app.
  ASSERT_EQ(apps.size(), meeting::load_builtin_catalog().apps.size() + 1);
  for (const auto& row : apps) {
    if (row["id"] == "zoom") {
      EXPECT_EQ(row["enabled"], false);
    }
  }
  EXPECT_EQ(apps.back()["id"], "huddle");
  EXPECT_EQ(apps.back()["builtin"], false);

  // Apps while enabled restart the monitor.
  ASSERT_TRUE(store_->set_setting("meeting.config", MeetingConfig{true}));
  // The configuration was written straight to the store, which starts nothing, so the monitor
  // found running next was started by this command.
  EXPECT_EQ(call("meeting_set_apps", R"({"overrides":{}})"), Settlement(json::Value(nullptr)));
  EXPECT_EQ(call("meeting_is_running"), Settlement(json::Value(true)));
}

TEST_F(MeetingTest, UnreadableStoredConfigCountsAsDefault) {
  // The string "yes" stands where a boolean belongs. It goes in as raw JSON, since a typed
  // MeetingConfig could not hold it.
  ASSERT_TRUE(settings_set(*store_, "meeting.config", json::parse(R"({"enabled":"yes"})").value()));
  EXPECT_EQ(call("meeting_get_config").value(), json::write(MeetingConfig{}));
  start_meeting_monitor_from_settings(app_);
  // The default has detection off, so a value that cannot be read ends with no monitor instead of
  // an error.
  EXPECT_FALSE(state_->monitor_running());
}

TEST_F(MeetingTest, RunningProgramsOfferTheUsersWindowedAndMicProgramsButThisOne) {
  // Marks process 50 as this program, which must be left out although it has a window.
  system_->own_pid = 50;
  system_->processes = {{50, std::nullopt, "mavren-client", "/usr/bin/mavren-client", 1000},
                        {60, std::nullopt, "zoom", "/opt/zoom/zoom", 1000},
                        {70, std::nullopt, "bash", "/bin/bash", 1000},
                        {80, std::nullopt, "gedit", "/usr/bin/gedit", 1000}};
  system_->windows = {{50, true, "Mavren"}, {80, true, "notes"}};
  // Zoom has no window and is offered for its microphone use alone; gedit is offered for its
  // window, and bash has neither and is dropped.
  system_->microphone = {{"zoom"}, true};
  const json::Value rows = call("meeting_running_programs").value();
  EXPECT_EQ(json::dump(rows), R"([{"name":"zoom","usingMic":true},{"name":"gedit","usingMic":false}])");
}

TEST_F(MeetingTest, MonitorThreadDetectsStopsAtOnceAndDetectsAgain) {
  system_->processes = {{60, std::nullopt, "zoom", "/opt/zoom/zoom", 1000}};
  // The process and its microphone use are both scripted before the monitor starts, so its first
  // scan already finds the meeting.
  system_->microphone = {{"zoom"}, true};
  const MeetingConfig enabled{true};
  apply_meeting_config(app_, *state_, *store_, enabled);
  ASSERT_TRUE(wait_for_event("meeting://detected", 1));  // the second scan, one pause after the first
  EXPECT_EQ(state_->pending(), (MeetingDetection{"zoom", "Zoom", Confidence::high}));

  // The thread is in its 3-second pause: a stop ends it at the next 100 ms step.
  const auto before = std::chrono::steady_clock::now();
  apply_meeting_config(app_, *state_, *store_, MeetingConfig{});
  // The bound lies between one 100 ms step and the full pause of 30 x 100 ms = 3 s, so it fails if
  // the join waits the pause out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(state_->monitor_running());
  EXPECT_EQ(state_->pending(), std::nullopt);
  EXPECT_EQ(event_names(), std::vector<std::string>{"meeting://detected"});  // no end for a stopped monitor

  // Zoom is still running, but the new monitor does not carry over what the old one reported, so
  // the same meeting is detected a second time.
  apply_meeting_config(app_, *state_, *store_, enabled);
  EXPECT_TRUE(state_->monitor_running());
  ASSERT_TRUE(wait_for_event("meeting://detected", 2));
}

}  // namespace
}  // namespace mavren::app
