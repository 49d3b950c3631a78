/*
 * Runs the recording toggles and the quit flow against the fixture's engine, desktop, notifier and
 * tray, and checks the events, notifications and questions that come out. Tests that call
 * shell_toggle_recording directly run it on their own thread and can check the result at once.
 * Accepting a meeting and confirming the quit hand the work to a worker, so those tests poll with
 * a time limit. QuitTest adds uploads in a chosen state to the same fixture.
 */
#include "app/shell/toggles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/recording/device_commands.h"
#include "app/shell/meeting_shell.h"
#include "app/shell/shell_fixture.h"
#include "app/shell/shell_settings.h"
#include "app/shell/shell_states.h"
#include "app/shell/tray.h"
#include "app/testing.h"

namespace mavren::app {
namespace {

using audio::RecordingMode;
using audio::SessionState;

using ToggleTest = testing::ShellFixture;

TEST_F(ToggleTest, StoredDefaultsToStartRequest) {
  struct Case {
    const char* stored;  // nullptr: no setting
    bool available;
    RecordingMode mode;
    std::optional<std::string> mic;
  };
  // The rows without a setting come first, since a stored value stays for the rows after it. An
  // unknown mode such as "loud" spoils the whole record, so "m1" is lost with it; a valid record
  // read without system sound keeps "m1" and gives up only its mode.
  const Case cases[] = {
      {nullptr, true, RecordingMode::both, std::nullopt},
      {nullptr, false, RecordingMode::mic, std::nullopt},
      {"null", true, RecordingMode::both, std::nullopt},
      {"5", true, RecordingMode::both, std::nullopt},
      {R"({"mode":"loud","micDeviceId":"m1"})", true, RecordingMode::both, std::nullopt},
      {R"({"micDeviceId":"m1"})", false, RecordingMode::mic, "m1"},
      {R"({"mode":"system"})", true, RecordingMode::system, std::nullopt},
      {R"({"mode":"system"})", false, RecordingMode::mic, std::nullopt},
      {R"({"mode":"both","transcriber":"local"})", false, RecordingMode::mic, std::nullopt},
      {R"({"mode":"mic"})", true, RecordingMode::mic, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.stored) set("recording.defaults", json::parse(c.stored).value());
    const audio::StartArgs args = load_stored_defaults(*store_, c.available);
    EXPECT_EQ(args.mode, c.mode) << (c.stored ? c.stored : "none") << " " << c.available;
    EXPECT_EQ(args.mic_device_id, c.mic) << (c.stored ? c.stored : "none");
    // load_stored_defaults doesn't copy a transcriber, so the "local" stored in one row must not
    // turn up in the request.
    EXPECT_EQ(args.transcriber, std::nullopt);
  }
  set("recording.defaults", json::parse(R"({"outputDeviceId":"o2","processing":{"echoDelayHintMs":90,
      "mic":{"echoCancel":false,"autoGain":true,"highPass":true},
      "system":{"echoCancel":false,"autoGain":false,"highPass":false}}})").value());
  const audio::StartArgs args = load_stored_defaults(*store_, true);
  EXPECT_EQ(args.output_device_id, "o2");
  ASSERT_TRUE(args.processing.has_value());
  EXPECT_EQ(args.processing->echo_delay_hint_ms, 90);
}

TEST_F(ToggleTest, StartUsesTheDefaultsAndAStopIntentNeverStarts) {
  // Nothing is active, so the stop intent has no id to act on and must not fall through to a
  // start.
  shell_toggle_recording(app_, ToggleIntent::stop);  // the recording it meant to stop is already gone
  EXPECT_TRUE(engine_->starts().empty());
  const std::string id = start();
  ASSERT_EQ(engine_->starts().size(), 1u);
  // Whether system sound can be recorded depends on the machine running the test, so the expected
  // mode is worked out from the same query the code uses.
  EXPECT_EQ(engine_->starts()[0].mode, audio_system_support().available ? RecordingMode::both : RecordingMode::mic);
  shell_toggle_recording(app_, ToggleIntent::start);  // already running: left alone
  EXPECT_EQ(state_->active_id(), id);
  EXPECT_EQ(engine_->starts().size(), 1u);

  // One intent serves both ways: the first call pauses, the second resumes.
  shell_toggle_recording(app_, ToggleIntent::pause);
  EXPECT_EQ(state_->session_state(), SessionState::paused);
  shell_toggle_recording(app_, ToggleIntent::pause);
  EXPECT_EQ(state_->session_state(), SessionState::recording);
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(ToggleTest, ARefusedStartIsReportedToPageAndUser) {
  // The guard lives to the end of the test and keeps a transition open, so the start is refused
  // with recording.busy.
  auto guard = state_->begin_transition();
  ASSERT_TRUE(guard.has_value());
  shell_toggle_recording(app_, ToggleIntent::start);
  ASSERT_EQ(events("recording://error").size(), 1u);
  EXPECT_EQ(events("recording://error")[0]["code"], "recording.busy");
  const std::string message = events("recording://error")[0]["message"];
  // The page event and the notification must carry the same message; only the notification has the
  // label as its title.
  EXPECT_THAT(notifier_->shown(), ::testing::ElementsAre(std::pair<std::string, std::string>{"Couldn't record", message}));
}

TEST_F(ToggleTest, StopSendsFinishedAndTheSavedFlashOnlyWhenTheWidgetMayShowIt) {
  struct Case {
    const char* policy;  // nullptr: no setting (auto)
    bool main_in_front;
    bool flash;
  };
  const Case cases[] = {{nullptr, false, true}, {"always", false, true}, {nullptr, true, false}, {"never", false, false}};
  for (const auto& c : cases) {
    if (c.policy) set("widget.policy", json::Value(c.policy));
    desktop_->set_in_front(c.main_in_front);
    // Events pile up over the rows, so each row looks only at those sent after this count.
    const auto before = app_.events().size();
    const std::string id = start();
    // Removes what an earlier row left, so a deadline found below was set by this row's stop.
    flash_->clear();
    // Taken before the stop, so the deadline, armed later from a later clock reading, can't lie
    // below this time plus 3500 ms.
    const auto armed_after = std::chrono::steady_clock::now();
    shell_toggle_recording(app_, ToggleIntent::stop);
    EXPECT_EQ(state_->active_id(), std::nullopt);
    std::vector<InProcessApp::Event> sent;
    const auto all = app_.events();
    for (auto i = before; i < all.size(); ++i) {
      const auto& e = all[i];
      // Keeps just these two names, in the order sent, so other events in between don't disturb
      // the count or the order checked below.
      if (e.name == "recording://finished" || e.name == "widget://saved") sent.push_back(e);
    }
    ASSERT_EQ(sent.size(), c.flash ? 2u : 1u) << (c.policy ? c.policy : "auto") << c.main_in_front;
    EXPECT_EQ(sent[0].name, "recording://finished");
    EXPECT_EQ(sent[0].window, std::nullopt);
    EXPECT_EQ(sent[0].payload["id"], id);
    EXPECT_EQ(sent[0].payload["status"], "ready");
    if (c.flash) {
      EXPECT_EQ(sent[1].window, "widget");
      EXPECT_EQ(sent[1].payload, json::object({{"recordingId", id}, {"title", sent[0].payload["title"]}}));
      ASSERT_TRUE(flash_->deadline().has_value());
      EXPECT_GE(*flash_->deadline(), armed_after + std::chrono::milliseconds(3500));
    } else {
      EXPECT_FALSE(flash_->deadline().has_value());
    }
  }
  EXPECT_TRUE(notifier_->shown().empty());
}

TEST_F(ToggleTest, AFailedStopClearsTheFlashAndOnlyNotifies) {
  // Tracks that hold nothing: a failed stop keeps what the tracks hold, so only empty ones fail it.
  engine_->script.samples = {{audio::SourceKind::mic, 0}, {audio::SourceKind::system, 0}};
  start();
  // Tracks that hold nothing: the stop has no audio to keep and fails.
  engine_->script.samples = {{audio::SourceKind::mic, 0}, {audio::SourceKind::system, 0}};
  engine_->script.stop_error = audio::AudioError::invalid_state("device gone");
  shell_toggle_recording(app_, ToggleIntent::stop);
  // The failure path clears the deadline whether or not this stop had armed it.
  EXPECT_FALSE(flash_->deadline().has_value());
  EXPECT_TRUE(events("recording://finished").empty());
  EXPECT_TRUE(events("widget://saved").empty());
  ASSERT_EQ(notifier_->shown().size(), 1u);
  EXPECT_EQ(notifier_->shown()[0].first, "Couldn't record");
  EXPECT_FALSE(notifier_->shown()[0].second.empty());
}

TEST_F(ToggleTest, APushWhilePausedRedrawsPauseAndTooltip) {
  ASSERT_TRUE(tray_->create({}).has_value());
  start();
  shell_toggle_recording(app_, ToggleIntent::pause);
  // Only two texts are pushed, both used while paused, so the redraw must combine the new labels
  // with the current phase rather than an idle one.
  ASSERT_TRUE(call("shell_set_labels", json::object({{"labels", json::object({{"resumeRecording", "继续"},
                                                                               {"tooltipPaused", "已暂停"}})}}))
                  .has_value());
  // With no meeting pending the menu runs open, empty item, toggle, pause, which puts pause at
  // index 3.
  EXPECT_EQ(tray_->menus().back()[3], (TrayMenuItem{"pause", "继续", true}));
  EXPECT_EQ(tray_->tooltips().back(), "已暂停");
}

TEST_F(ToggleTest, AcceptingThePendingMeetingStartsARecording) {
  auto meeting =
      std::make_shared<MeetingState>(shell_meeting_shell(app_), recording_control_recorder(), nullptr, nullptr);
  meeting->set_pending(meeting::MeetingDetection{"zoom", "Zoom", {}});
  // Registered before the tray is created, so the first menu already carries the offer at index 0.
  app_.states().manage(meeting);
  create_tray(app_);
  ASSERT_EQ(tray_->menus().back()[0].id, "meeting");
  tray_->tray_item().on_menu("meeting");
  EXPECT_EQ(meeting->pending(), std::nullopt);
  // The offer and the empty item after it are gone, so "open" moves from index 2 to 0.
  EXPECT_EQ(tray_->menus().back()[0].id, "open");
  // The toggle thread's start is over once the recording is registered and the guard is free again.
  const auto started = [&] { return state_->active_id() && state_->begin_transition().has_value(); };
  // Waits at most 2000 times 5 ms, about 10 s. A guard won by the check is a temporary and is
  // released at once, so polling doesn't block the later stop.
  for (int i = 0; i < 2000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(state_->active_id().has_value());
  EXPECT_EQ(engine_->starts().size(), 1u);
  shell_toggle_recording(app_, ToggleIntent::stop);
  EXPECT_EQ(events("recording://finished").size(), 1u);
}

// Adds uploads in a given state, and a wait for the exit that a confirmed question makes on a
// worker thread.
class QuitTest : public ToggleTest {
 protected:
  void upload(const std::string& id, store::UploadState upload_state) {
    // The recording must exist before its upload is queued, and the queued task before its state
    // is set. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store_->insert_recording({id, id, "mic", (dir_.path() / id).string(), 1}, "someone-else"));
    ASSERT_TRUE(store_->enqueue_upload(id, 1));
    ASSERT_TRUE(store_->update_upload(id, {upload_state, 0, std::nullopt, std::nullopt, 0, 2}));
  }
  bool wait_for_exit() {
    for (int i = 0; i < 2000 && desktop_->exits() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Compares with exactly 1, so a second exit fails the wait just as a missing one does.
    return desktop_->exits() == 1;
  }
};

TEST_F(QuitTest, LeavesAtOnceWhenOnlyFinishedUploadsExist) {
  using store::UploadState;
  int n = 0;
  // Makes u0 to u3, one for each state that request_quit doesn't count as work in progress.
  for (auto s : {UploadState::pending, UploadState::failed, UploadState::done, UploadState::cancelled})
    upload("u" + std::to_string(n++), s);
  request_quit(app_);
  EXPECT_TRUE(desktop_->questions().empty());
  EXPECT_TRUE(shell_->quitting);
  EXPECT_EQ(desktop_->exits(), 1);
}

TEST_F(QuitTest, AsksWithTheTextsOfWhatRuns) {
  upload("u1", store::UploadState::processing);
  request_quit(app_);
  ASSERT_EQ(desktop_->questions().size(), 1u);
  const QuitQuestion q = desktop_->questions()[0];
  EXPECT_EQ(q.title, "Quit Mavren?");
  EXPECT_EQ(q.text, Labels{}.quit_uploading);
  EXPECT_EQ(q.confirm, "Quit");
  EXPECT_EQ(q.cancel, "Cancel");
  EXPECT_EQ(desktop_->shown_main(), 1);
  desktop_->answer(false);  // cancelled: nothing changes
  EXPECT_FALSE(shell_->quitting);
  EXPECT_EQ(desktop_->exits(), 0);

  start();
  request_quit(app_);
  // Both kinds of work are running: the recording's text comes first, then a blank line, then the
  // upload's.
  EXPECT_EQ(desktop_->questions().back().text, Labels{}.quit_recording + "\n\n" + Labels{}.quit_uploading);
  desktop_->answer(false);
  Labels pushed;
  // The recording still runs but has no text, so the question must hold the upload's text alone,
  // without the separator.
  pushed.quit_recording = "";
  shell_->set_labels(pushed);
  request_quit(app_);
  EXPECT_EQ(desktop_->questions().back().text, Labels{}.quit_uploading);
}

TEST_F(QuitTest, AFurtherRequestRaisesTheOpenQuestionInsteadOfAskingAgain) {
  start();
  // The first request asks and the other two raise that question, giving 1 question and 2 raises.
  for (int i = 0; i < 3; ++i) request_quit(app_);
  EXPECT_EQ(desktop_->questions().size(), 1u);
  EXPECT_EQ(desktop_->raised(), 2);
  desktop_->answer(false);  // cancelled: the next request asks anew
  request_quit(app_);
  EXPECT_EQ(desktop_->questions().size(), 2u);
  EXPECT_EQ(desktop_->raised(), 2);
  desktop_->answer(true);  // confirmed: nothing asks again while the exit is under way
  // The worker may still be stopping or may have exited already. quit_asked is true in both cases,
  // so this request neither asks nor exits a second time.
  request_quit(app_);
  ASSERT_TRUE(wait_for_exit());
  request_quit(app_);
  EXPECT_EQ(desktop_->questions().size(), 2u);
  EXPECT_EQ(desktop_->exits(), 1);
}

TEST_F(QuitTest, ConfirmingStopsTheRecordingAndExits) {
  start();
  request_quit(app_);
  ASSERT_EQ(desktop_->questions().size(), 1u);
  EXPECT_EQ(desktop_->questions()[0].text, Labels{}.quit_recording);
  EXPECT_EQ(desktop_->exits(), 0);
  desktop_->answer(true);
  ASSERT_TRUE(wait_for_exit());
  EXPECT_TRUE(shell_->quitting);
  EXPECT_EQ(state_->active_id(), std::nullopt);
  EXPECT_EQ(engine_->stops(), 1);
  // The quit path stops through stop_active instead of stop_with_saved_flash, which is where the
  // finished event is sent.
  EXPECT_TRUE(events("recording://finished").empty());
}

}  // namespace
}  // namespace mavren::app
