/*
 * Drives the shell commands by their registered names with JSON arguments, then checks both the
 * JSON answer and what reached the recording engine, the event list, the log and the fake desktop.
 * Toggles finish on a worker after the command has answered, so their effects are polled for; the
 * other effects are checked straight after the call.
 */
#include "app/shell/shell_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/shell/shell_fixture.h"
#include "app/shell/window_rules.h"

namespace mavren::app {
namespace {

using ::testing::ElementsAre;

// Adds polling to the shell fixture, for effects that a worker brings about after the command has
// returned.
class ShellCommandsTest : public testing::ShellFixture {
 protected:
  // Asks every 5 ms for up to 10 seconds. The last call after the loop decides the result, so a
  // condition met just at the deadline still counts.
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
};

TEST_F(ShellCommandsTest, DispatchRunsTheExactActionsOnly) {
  // Near misses: wrong case, an empty text, a trailing blank and an action of another kind.
  // Matching neither trims nor folds case.
  for (const char* action : {"Toggle_recording", "", "TOGGLE_PAUSE", "toggle_recording ", "quit"}) {
    const auto answer = call("shell_dispatch", json::object({{"action", action}}));
    ASSERT_FALSE(answer) << action;
    EXPECT_EQ(answer.error(), json::object({{"code", "shell.bad_action"}, {"message", "未知的动作"}})) << action;
  }
  EXPECT_TRUE(engine_->starts().empty());

  EXPECT_EQ(call("shell_dispatch", json::object({{"action", "toggle_recording"}})), json::Value(nullptr));
  // Each step waits for its state before the next command is sent, as a toggle acts on the state
  // it finds.
  ASSERT_TRUE(eventually([&] { return state_->session_state() == audio::SessionState::recording; }));
  EXPECT_TRUE(call("shell_dispatch", json::object({{"action", "toggle_pause"}})));
  EXPECT_TRUE(eventually([&] { return state_->session_state() == audio::SessionState::paused; }));
  EXPECT_TRUE(call("shell_dispatch", json::object({{"action", "toggle_recording"}})));
  EXPECT_TRUE(eventually([&] { return !state_->active_id(); }));
  // Still one start: the second toggle_recording ended the paused recording and did not begin
  // another.
  EXPECT_EQ(engine_->starts().size(), 1u);
}

TEST_F(ShellCommandsTest, OpenNoteEndsTheFlashBringsMainForwardAndTellsMainOnly) {
  // The deadline is a minute away, so the flash cannot run out by itself during the test and its
  // end must come from the command.
  flash_->arm(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  refresh_widget(app_, std::nullopt);
  // With no session state given, it is the armed flash that keeps the widget visible here.
  ASSERT_TRUE(desktop_->window("widget")->view.visible);
  // Drops the lines logged while setting up, so a "show_main" found later comes from the command.
  desktop_->take_log();

  EXPECT_EQ(call("shell_open_note", json::object({{"recordingId", "rec-1"}})), json::Value(nullptr));
  EXPECT_FALSE(flash_->deadline().has_value());
  EXPECT_FALSE(desktop_->window("widget")->view.visible);
  EXPECT_THAT(desktop_->take_log(), ::testing::Contains("show_main"));
  const auto sent = events("shell://open-note");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::Value("rec-1"));
  for (const auto& event : app_.events()) {
    if (event.name == "shell://open-note") {
      EXPECT_EQ(event.window, "main");
    }
  }
}

TEST_F(ShellCommandsTest, OpenLogsCreatesTheFolderAndOpensIt) {
  // Neither "data" nor "logs" is created beforehand, so missing parents have to be made as well.
  const auto folder = dir_.path() / "data" / "logs";
  desktop_->set_log_folder(folder);
  EXPECT_EQ(call("shell_open_logs", json::object({})), json::Value(nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_THAT(desktop_->opened(), ElementsAre(folder));

  // The folder exists by now, which is no error for its creation; the refusal comes from the
  // opener and is reported behind the folder's path.
  desktop_->refuse_open("no file manager");
  EXPECT_EQ(call("shell_open_logs", json::object({})).error(),
            json::object({{"code", "shell.open_failed"}, {"message", folder.string() + ": no file manager"}}));

  desktop_->set_log_folder(unexpected(std::string("no home folder")));
  EXPECT_EQ(call("shell_open_logs", json::object({})).error(),
            json::object({{"code", "app.no_log_dir"}, {"message", "no home folder"}}));

  // A plain file stands where a parent folder is needed, so creating the folder fails before the
  // opener is reached.
  const auto file = dir_.path() / "plain-file";
  std::ofstream(file) << "x";
  desktop_->set_log_folder(file / "logs");
  const auto blocked = call("shell_open_logs", json::object({}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error()["code"], "io");
  // The first opening and the refused one, which the fake records too. The unnamed folder and the
  // blocked one add nothing.
  EXPECT_EQ(desktop_->opened().size(), 2u);
}

TEST_F(ShellCommandsTest, PageLogLinesKeepTheirLevelAndAtMost500Characters) {
  testing::LogCapture log("frontend");
  const std::string long_ascii(600, 'a');
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so 500 of them are 1500 bytes and must
  // all be kept: the limit counts characters, not bytes.
  for (int i = 0; i < 500; ++i) chinese += "录";
  struct Case {
    const char* level;
    std::string message;
    std::string line;
  };
  // Levels match exactly, so "WARN" is logged at info like any unknown level. The expected lines
  // show the level by the logger's own name, hence "warning" for "warn".
  const Case cases[] = {
      {"error", "boom", "error boom"},
      {"warn", "careful", "warning careful"},
      {"WARN", "loud", "info loud"},
      {"info", "hello", "info hello"},
      {"debug", "detail", "info detail"},
      {"", "plain", "info plain"},
      {"info", long_ascii, "info " + std::string(500, 'a')},
      {"info", chinese + "尾", "info " + chinese},
      // Page text never makes a line of its own.
      {"info", "line1\nFORGED [error] injected", "info line1%0AFORGED [error] injected"},
      {"warn", "a\r\nb\tc\x1b[31m\x7f", "warning a%0D%0Ab%09c%1B[31m%7F"},
      {"info", "x\u2028y\u2029z\u0085w 100% 中", "info x%E2%80%A8y%E2%80%A9z%C2%85w 100% 中"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("shell_log", json::object({{"level", c.level}, {"message", c.message}})), json::Value(nullptr));
  }
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.line);
  // The whole list is compared at once, so a surplus line, a lost one or a changed order fails as
  // well.
  EXPECT_EQ(log.lines(), expected);
}

}  // namespace
}  // namespace mavren::app
