/*
 * Tests the recording commands and the state behind them against a scripted engine and a clock
 * that the tests move by hand. Calls enter through the command table, through the start and stop
 * functions or directly on the state, and the results are read back from the emitted events, the
 * widget and tray refreshes and the stored recording. Several tests depend on the exact order of
 * events, because pages and tray follow a recording by its state events.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "app/testing.h"
#include "app/recording/session_events.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"
#include "app/shell/toggles.h"

namespace mavren::app::testing {
namespace {

using audio::SessionState;
using audio::SourceKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CommandsTest : public RecordingFixture {};

TEST_F(CommandsTest, SinkTurnsEngineReportsIntoRecordingEvents) {
  // Payloads are compared as text, which fixes member order and number format too. NaN has no JSON
  // form and becomes null, and 0.1f must print as 0.1, not as the longer digits it has once
  // widened to double.
  struct Case {
    audio::SessionEvent event;
    std::string_view name;
    std::string payload;
  } cases[] = {
      {audio::LevelEvent{SourceKind::mic, 0.25f, 0.5f}, "recording://level",
       R"({"sessionId":"r1","type":"level","source":"mic","rms":0.25,"peak":0.5})"},
      {audio::LevelEvent{SourceKind::system, std::numeric_limits<float>::quiet_NaN(), 0.1f}, "recording://level",
       R"({"sessionId":"r1","type":"level","source":"system","rms":null,"peak":0.1})"},
      {audio::SourceFailedEvent{SourceKind::system, "gone"}, "recording://source",
       R"({"sessionId":"r1","type":"source_failed","source":"system","message":"gone"})"},
      {audio::SourceSilentEvent{SourceKind::mic}, "recording://source",
       R"({"sessionId":"r1","type":"source_silent","source":"mic"})"},
      {audio::SourceRecoveredEvent{SourceKind::mic}, "recording://source",
       R"({"sessionId":"r1","type":"source_recovered","source":"mic"})"},
      {audio::SourceLostEvent{SourceKind::mic}, "recording://source",
       R"({"sessionId":"r1","type":"source_lost","source":"mic"})"},
      {audio::StateEvent{SessionState::paused}, "recording://state",
       R"({"sessionId":"r1","type":"state","state":"paused"})"},
  };
  auto sink = make_session_sink(app_, state_->hooks(), "r1");
  for (const auto& c : cases) sink(c.event);
  const auto sent = app_.events();
  // Must hold before the loop, which pairs event `i` with case `i`.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // No target window: the event is meant for all pages.
    EXPECT_EQ(sent[i].window, std::nullopt);
    EXPECT_EQ(sent[i].name, cases[i].name);
    EXPECT_EQ(json::dump(sent[i].payload), cases[i].payload);
  }
  // Levels and source reports touch neither the widget nor the tray.
  EXPECT_THAT(calls().refreshes, ElementsAre(std::pair<std::string, RecordingPhase>{"widget", SessionState::paused},
                                             std::pair<std::string, RecordingPhase>{"tray", SessionState::paused}));
}

TEST_F(CommandsTest, BeginningRecordingWithdrawsThePendingMeetingPromptOnce) {
  // Pretends that a meeting prompt is waiting when the recording begins.
  meeting_pending_ = true;
  auto sink = make_session_sink(app_, state_->hooks(), "r1");
  sink(audio::StateEvent{SessionState::starting});
  sink(audio::StateEvent{SessionState::recording});
  sink(audio::StateEvent{SessionState::stopping});
  sink(audio::StateEvent{SessionState::idle});
  // Four state changes went through the sink, but the prompt is withdrawn a single time.
  EXPECT_THAT(events("meeting://ended"), ElementsAre(json::Value(nullptr)));
  using R = std::pair<std::string, RecordingPhase>;
  // Nine refreshes: one of the tray for the withdrawn prompt, then widget and tray for each of the
  // four states. `stopping` and `idle` both show as no phase, so the empty pair comes twice.
  EXPECT_THAT(calls().refreshes,
              ElementsAre(R{"tray", SessionState::starting}, R{"widget", SessionState::starting},
                          R{"tray", SessionState::starting}, R{"widget", SessionState::recording},
                          R{"tray", SessionState::recording}, R{"widget", std::nullopt}, R{"tray", std::nullopt},
                          R{"widget", std::nullopt}, R{"tray", std::nullopt}));
}

TEST_F(CommandsTest, AStartTheEngineRefusesLeavesPageTrayAndWidgetIdle) {
  // The scripted engine will refuse the next start with this error, which the command must pass on
  // as code and message.
  engine_->script.start_error = audio::AudioError::no_device("no-such-device");
  auto refused = call("recording_start",
                      json::object({{"args", json::object({{"mode", "mic"}, {"micDeviceId", "no-such-device"}})}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), json::write(CommandError::make("audio.no_device", "找不到音频设备:no-such-device")));

  const auto states = events("recording://state");
  // The page has already been told `starting`, so a refusal must be followed by `idle` under the
  // same session id, or the page would stay in the starting state.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"], "starting");
  EXPECT_EQ(states[1]["state"], "idle");
  EXPECT_EQ(states[1]["sessionId"], states[0]["sessionId"]);
  using R = std::pair<std::string, RecordingPhase>;
  EXPECT_THAT(calls().refreshes, ElementsAre(R{"widget", SessionState::starting}, R{"tray", SessionState::starting},
                                             R{"widget", std::nullopt}, R{"tray", std::nullopt}));

  // Neither the shell's stop nor the page's stop of that recording starts anything.
  shell_toggle_recording(app_, ToggleIntent::stop);
  EXPECT_EQ(call("recording_stop", json::object({{"id", states[0]["sessionId"]}})).error(),
            json::write(no_such_active_recording()));
  // The one start counted is the refused attempt itself.
  EXPECT_EQ(engine_->starts().size(), 1u);
  EXPECT_EQ(state_->active_id(), std::nullopt);
}

TEST_F(CommandsTest, StartPauseResumeStopThroughTheCommandTable) {
  // Arguments that cannot be decoded are refused before the command runs: the error is a plain
  // string, not a code with a message, and the engine sees no start.
  auto missing_mode = call("recording_start", json::object({{"args", json::object({})}}));
  ASSERT_FALSE(missing_mode);
  ASSERT_TRUE(missing_mode.error().is_string());
  EXPECT_THAT(missing_mode.error().get<std::string>(),
              HasSubstr("invalid args `args` for command `recording_start`: missing field `mode`"));
  EXPECT_TRUE(engine_->starts().empty());

  auto started = call("recording_start", json::object({{"args", json::object({{"mode", "mic"}})}}));
  ASSERT_TRUE(started) << json::dump(started.error());
  const std::string id = started->get<std::string>();
  EXPECT_EQ(events("recording://state").front()["sessionId"], id);

  const auto id_arg = json::object({{"id", id}});
  // The id is right but the state is wrong, so the error is about the state. An unknown id gets a
  // different error further down.
  EXPECT_EQ(call("recording_resume", id_arg).error(),
            json::write(CommandError::make("audio.invalid_state", "状态不允许该操作:只有暂停中才能继续")));
  EXPECT_EQ(*call("recording_pause", id_arg), json::Value(nullptr));
  EXPECT_EQ(call("recording_pause", id_arg).error(),
            json::write(CommandError::make("audio.invalid_state", "状态不允许该操作:只有录音中才能暂停")));
  const auto not_found = json::write(no_such_active_recording());
  // A stale id is refused even though resuming would be allowed now, and the paused session stays
  // as it is.
  EXPECT_EQ(call("recording_resume", json::object({{"id", "stale"}})).error(), not_found);
  EXPECT_EQ(state_->session_state(), SessionState::paused);
  EXPECT_EQ(*call("recording_resume", id_arg), json::Value(nullptr));

  auto stopped = call("recording_stop", id_arg);
  ASSERT_TRUE(stopped) << json::dump(stopped.error());
  EXPECT_EQ((*stopped)["id"], id);
  EXPECT_EQ((*stopped)["status"], "ready");
  // After the stop the same id counts as unknown, for pausing as well as for a second stop.
  EXPECT_EQ(call("recording_pause", id_arg).error(), not_found);
  EXPECT_EQ(call("recording_stop", id_arg).error(), not_found);

  std::vector<std::string> states;
  for (const auto& e : events("recording://state")) states.push_back(e["state"].get<std::string>());
  // Just the successful calls appear here; the refused pauses and resumes reported no state.
  EXPECT_THAT(states, ElementsAre("starting", "recording", "paused", "recording", "stopping", "idle"));
}

// A page loaded in the middle of a recording takes it up from the status: its state and its own time, which
// stands still while paused.
TEST_F(CommandsTest, StatusGivesTheRunningRecordingWithItsTimeLessPauses) {
  const auto none = json::object({});
  EXPECT_EQ(*call("recording_status", none), json::Value(nullptr));
  auto id = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(id);
  // Builds the whole expected status, so an unexpected extra member or a lost source would fail
  // the comparison as well.
  auto status = [&](std::string_view state, int elapsed_ms) {
    return json::object({{"sessionId", *id}, {"state", state}, {"elapsedMs", elapsed_ms}, {"lost", json::Value::array()}});
  };
  using std::chrono::milliseconds;
  clock_->advance(milliseconds(2000));
  EXPECT_EQ(*call("recording_status", none), status("recording", 2000));
  ASSERT_TRUE(state_->pause(*id));
  // These 5000 ms pass while paused and must not count, so the time stays at 2000. After resuming,
  // 1500 more give 2000 + 1500 = 3500.
  clock_->advance(milliseconds(5000));
  EXPECT_EQ(*call("recording_status", none), status("paused", 2000));
  // The tray's toggle goes through the same clock as the page's commands.
  state_->toggle_pause();
  clock_->advance(milliseconds(1500));
  EXPECT_EQ(*call("recording_status", none), status("recording", 3500));
  ASSERT_TRUE(stop_recording(app_, *id));
  EXPECT_EQ(*call("recording_status", none), json::Value(nullptr));
  // The next recording starts from zero.
  auto next = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(next);
  EXPECT_EQ((*call("recording_status", none))["elapsedMs"], 0);
}

// A source that failed and could not be opened again is told by the status, with the time its sound stopped
// (its first failure, not the give-up after the retries); a source that recovered is not, and a next recording
// starts with none.
TEST_F(CommandsTest, StatusTellsSinceWhenALostSourceCapturedNothing) {
  using audio::SourceKind;
  using std::chrono::milliseconds;
  auto id = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(id);
  const auto lost = [&] { return (*call("recording_status", json::object({})))["lost"]; };
  // Taken before the clock moves, so it names the wall time of the first microphone failure, 1000
  // ms from now.
  const std::int64_t mic_stopped = clock_->wall_ms() + 1000;
  clock_->advance(milliseconds(1000));
  engine_->report(audio::SourceFailedEvent{SourceKind::mic, "gone"});
  clock_->advance(milliseconds(500));
  engine_->report(audio::SourceFailedEvent{SourceKind::system, "gone"});
  // The system source fails and recovers, so it must not show up in the list later.
  engine_->report(audio::SourceRecoveredEvent{SourceKind::system});
  clock_->advance(milliseconds(7000));
  // This second failure comes at 1000 + 500 + 7000 = 8500 ms. It must not replace the time of the
  // first one.
  engine_->report(audio::SourceFailedEvent{SourceKind::mic, "still gone"});
  // A failed source is not yet a lost one; it is listed from the lost report on.
  EXPECT_EQ(lost(), json::Value::array());
  engine_->report(audio::SourceLostEvent{SourceKind::mic});
  EXPECT_EQ(json::dump(lost()), R"([{"source":"mic","sinceMs":)" + std::to_string(mic_stopped) + "}]");
  ASSERT_TRUE(stop_recording(app_, *id));

  auto next = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(next);
  EXPECT_EQ(lost(), json::Value::array());
}

// The tray's pause runs on a worker thread and holds the recording's lock while the engine reports to the
// sink; the page's pause runs on the main thread at the same moment. Neither may wait for the other.
TEST_F(CommandsTest, TrayAndPagePausesRacingNeverDeadlock) {
  auto id = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(id);
  // Written by the tray thread and read by the loop below, hence atomic.
  std::atomic<bool> done{false};
  std::thread tray([&] {
    for (int i = 0; i < 300; ++i) state_->toggle_pause();
    done = true;
  });
  int answered = 0;
  // Goes on until the tray thread has finished and at least 300 calls were answered here, so
  // neither side can end early and leave the other without a rival. A deadlock would show as a
  // test that hangs.
  while (!done || answered < 300) {
    // Even turns pause and odd turns resume. The tray may have changed the state in between, so a
    // refusal is normal, but it must be about the state and not about the id.
    auto paused = (answered % 2 == 0) ? state_->pause(*id) : state_->resume(*id);
    if (!paused) {
      EXPECT_EQ(paused.error().code, "audio.invalid_state");
    }
    ++answered;
  }
  // Joined before the events are read, so that no further change can slip in between the last
  // event and the state it is compared with.
  tray.join();
  // Every change was reported, in the order it happened: the last state event is the session's state.
  const auto last = events("recording://state").back()["state"].get<std::string>();
  EXPECT_EQ(last, audio::to_string(*state_->session_state()));
}

// With nothing running, toggling and stopping must be silent. Afterwards the same two calls act on
// a real recording, and stopping it out of the paused state still leaves it stored as ready.
TEST_F(CommandsTest, StopActiveAndTogglePauseWithoutARecordingDoNothing) {
  state_->toggle_pause();
  state_->stop_active(app_);
  EXPECT_TRUE(app_.events().empty());
  auto id = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(id);
  state_->toggle_pause();
  EXPECT_EQ(state_->session_state(), SessionState::paused);
  state_->stop_active(app_);
  EXPECT_EQ(state_->active_id(), std::nullopt);
  EXPECT_EQ((*store_->get_recording(*id))->status, store::RecordingStatus::ready);
}

}  // namespace
}  // namespace mavren::app::testing
