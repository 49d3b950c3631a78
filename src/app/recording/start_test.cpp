/*
 * Drives start_recording from the caller's side and checks what it asks of the engine, which row
 * it stores, which events go out and what stays registered, on success, on overlap and on failure.
 * The engine is scripted through `engine_->script` and records its starts and stops, while the
 * store is a database that a test can also reach by SQL. Both failure tests end with one more
 * start, which succeeds only if the failed one released the transition guard and left no recording
 * registered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <regex>
#include <thread>

#include "app/frame/folders.h"
#include "app/testing.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"

namespace mavren::app::testing {
namespace {

using audio::SessionState;
using ::testing::ElementsAre;

// Built whole so that the comparison covers every key of the event, not just its state.
json::Value state_event(const std::string& id, std::string_view state) {
  return json::object({{"sessionId", id}, {"type", "state"}, {"state", state}});
}

class StartTest : public RecordingFixture {};

TEST_F(StartTest, StartsTheEngineWithTheDefaultsThenStoresAndRegistersTheRecording) {
  // Signed in before the start, because the start finds the owner; the two owner listings below
  // depend on it.
  signed_in_->sign_in("user-7");
  auto id = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(id) << id.error().message;

  // The fixed 4 is the UUID version; [89ab] is the variant, whose two top bits are 10.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_EQ(engine_->starts().size(), 1u);
  const auto started = engine_->starts().front();
  EXPECT_EQ(started.folder, recordings() / *id);
  EXPECT_TRUE(std::filesystem::is_directory(started.folder));
  // Default arguments ask for no transcriber, so the engine gets no hook; the null transcriber
  // test below sees one.
  EXPECT_EQ(started.hooks, 0u);
  EXPECT_EQ(started.mode, audio::RecordingMode::both);
  EXPECT_EQ(started.mic_device_id, std::nullopt);
  // Microphone: echo cancellation, gain and high-pass with moderate noise suppression; system: nothing.
  const audio::SourceProcessing mic{true, audio::NoiseLevel::moderate, true, true};
  EXPECT_EQ(started.processing.mic, mic);
  EXPECT_EQ(started.processing.system, audio::SourceProcessing{});
  EXPECT_EQ(started.processing.echo_delay_hint_ms, 60);

  auto row = store_->get_recording(*id);
  // Two checks: the read succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->status, store::RecordingStatus::recording);
  EXPECT_EQ((*row)->mode, "both");
  EXPECT_EQ((*row)->dir, started.folder.string());
  // Exact equality works because the test's clock is not advanced between the start and this line.
  EXPECT_EQ((*row)->started_at, clock_->wall_ms());
  EXPECT_EQ(store_->list_recordings_for_owner(std::string_view("user-7"))->size(), 1u);
  // Listing with no owner finds nothing, so a null owner does not mean every owner.
  EXPECT_EQ(store_->list_recordings_for_owner(std::nullopt)->size(), 0u);

  EXPECT_EQ(state_->active_id(), *id);
  EXPECT_EQ(state_->session_state(), SessionState::recording);
  // Fixes the number and order of the events as well as their content.
  EXPECT_THAT(events("recording://state"), ElementsAre(state_event(*id, "starting"), state_event(*id, "recording")));
}

TEST_F(StartTest, TitleIsTheLocalMinuteUnlessEnabledMeetingDetectionFindsATitle) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because setenv may invalidate the string getenv points to; the old pointer later
  // serves only to tell unset from set.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 2024-05-01 06:03:59 UTC is 14:03 in Shanghai.
  clock_->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1714543439)));
  // 14:03:59 gives 14:03: the seconds are cut off, not rounded.
  EXPECT_EQ(default_recording_title(*clock_), "2024-05-01 14:03");

  struct Case {
    // Null leaves the setting as it is, so that case must come first, before another case has
    // stored a config.
    std::optional<std::string> config;  // stored meeting.config
    std::optional<std::string> detected;
    std::string title;
    // A running total, since the counter is not reset between cases: the fourth case makes the
    // first lookup and the fifth the second. Disabled or unreadable configs add none.
    int lookups;
  } cases[] = {
      {std::nullopt, "Weekly", "2024-05-01 14:03", 0},
      {R"({"enabled":false,"action":"notify","mode":"both","autoStop":false})", "Weekly", "2024-05-01 14:03", 0},
      {"not json", "Weekly", "2024-05-01 14:03", 0},
      {R"({"enabled":true,"action":"notify","mode":"both","autoStop":false})", std::nullopt, "2024-05-01 14:03", 1},
      {R"({"enabled":true,"action":"notify","mode":"both","autoStop":false})", "Weekly", "Weekly", 2},
  };
  for (const auto& c : cases) {
    if (c.config) {
      ASSERT_TRUE(store_->upsert_setting("meeting.config", *c.config));
    }
    meeting_title_ = c.detected;
    auto id = start_recording(app_, audio::StartArgs{});
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ((*store_->get_recording(*id))->title, c.title) << c.config.value_or("absent");
    EXPECT_EQ(calls().title_lookups, c.lookups);
    // Without this stop the next case's start would be refused as already running.
    ASSERT_TRUE(stop_recording(app_, *id));
  }
  // An unset TZ is restored as unset, because an empty TZ is a different setting.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(StartTest, OverlappingStartIsBusyAndAStartDuringARecordingIsAlreadyRunning) {
  // Keeps the first start inside the engine until release_start, so the overlap is certain and
  // does not hang on timing.
  engine_->script.hold_start = true;
  std::barrier both(2);
  // Begins as an error, so the later check of `first` passes only through the thread's assignment.
  expected<std::string, CommandError> first = unexpected(CommandError{});
  std::thread starter([&] {
    both.arrive_and_wait();
    first = start_recording(app_, audio::StartArgs{});
  });
  both.arrive_and_wait();
  engine_->wait_for_held_start();  // the first start is inside the engine, holding the guard
  auto second = start_recording(app_, audio::StartArgs{});
  EXPECT_EQ(second.error(), CommandError::make("recording.busy", "录音正在启动或收尾"));
  // No recording has this id, yet the answer is busy: the stop takes the guard before it looks at
  // the id.
  auto stop_now = stop_recording(app_, "any");
  EXPECT_EQ(stop_now.error().code, "recording.busy");
  engine_->release_start();
  // Joined before `first` is read, as the other thread writes it.
  starter.join();
  ASSERT_TRUE(first);

  // The guard is free again, so this refusal comes from the registered recording.
  auto third = start_recording(app_, audio::StartArgs{});
  EXPECT_EQ(third.error(), CommandError::make("recording.already_running", "已有录音在进行"));
  EXPECT_EQ(state_->active_id(), *first);
  EXPECT_EQ(engine_->starts().size(), 1u);
}

TEST_F(StartTest, FailuresBeforeTheRowLeaveNothingRegistered) {
  // The engine refuses: its audio code, no row.
  engine_->script.start_error = audio::AudioError::no_device("vmic");
  auto refused = start_recording(app_, audio::StartArgs{});
  EXPECT_EQ(refused.error(), CommandError::make("audio.no_device", "找不到音频设备:vmic"));
  EXPECT_TRUE(store_->list_recordings()->empty());
  EXPECT_EQ(state_->active_id(), std::nullopt);
  // The scripted error would otherwise also fail the last start of this test.
  engine_->script.start_error.reset();

  // A transcriber that does not exist: nothing created, the engine not asked.
  audio::StartArgs online;
  online.transcriber = audio::TranscriberKind::online_realtime;
  auto failed = start_recording(app_, online);
  EXPECT_EQ(failed.error(),
            CommandError::make("transcribe.not_implemented", "该转写方式尚未实现:线上实时转写(WebSocket)"));
  // The one start counted is the refused one above; the missing transcriber added none.
  EXPECT_EQ(engine_->starts().size(), 1u);
  EXPECT_TRUE(store_->list_recordings()->empty());

  // The guard was released on every path.
  EXPECT_TRUE(start_recording(app_, audio::StartArgs{}));
}

TEST_F(StartTest, InsertFailureAfterTheEngineStartedStopsTheSessionAndKeepsTheFolder) {
  // Opens the same database file beside the store. The trigger aborts each insert into
  // `recording`, so the failure falls after the engine has started.
  store::testing::RawDb raw(dir_.path() / "mavren.db");
  raw.exec("CREATE TRIGGER no_rows BEFORE INSERT ON recording BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  auto failed = start_recording(app_, audio::StartArgs{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "store.db");
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("disk is full"));
  EXPECT_EQ(engine_->stops(), 1);
  // The audio already written outlives the failed insert.
  EXPECT_TRUE(std::filesystem::exists(engine_->starts().front().folder / "mic.wav"));
  EXPECT_EQ(state_->active_id(), std::nullopt);

  raw.exec("DROP TRIGGER no_rows");
  EXPECT_TRUE(start_recording(app_, audio::StartArgs{}));
}

TEST_F(StartTest, NullTranscriberReportsDoneOnceAtStop) {
  audio::StartArgs args;
  args.mode = audio::RecordingMode::mic;
  args.transcriber = audio::TranscriberKind::null;
  auto id = start_recording(app_, args);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(engine_->starts().front().hooks, 1u);
  ASSERT_TRUE(stop_recording(app_, *id));
  // The stop joined the transcriber, so its last event is already out.
  EXPECT_THAT(events("transcript://" + *id), ElementsAre(json::object({{"type", "done"}})));

  // A recording without a transcriber sends no transcript event, not even `done`.
  auto plain = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(stop_recording(app_, *plain));
  EXPECT_TRUE(events("transcript://" + *plain).empty());
}

}  // namespace
}  // namespace mavren::app::testing
