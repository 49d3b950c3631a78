#include "app/shell/labels.h"

#include <gtest/gtest.h>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/shell/shell_fakes.h"
#include "app/shell/shell_states.h"

namespace mavren::app {
namespace {

TEST(LabelsJson, DefaultsAreTheEnglishTexts) {
  const Labels l = json::read_text<Labels>("{}").value();
  EXPECT_EQ(l, Labels{});
  EXPECT_EQ(l.tooltip_recording, "Mavren \xE2\x80\x94 recording");  // U+2014 between two blanks
  EXPECT_EQ(l.error_title, "Couldn't record");
  EXPECT_EQ(l.meeting_body, "{{app}} is using your microphone. Open the tray menu to record it.");
  // Written in declaration order under the page's keys, and read back to the same record.
  const json::Value written = json::write(l);
  ASSERT_EQ(written.size(), 23u);
  EXPECT_EQ(written.begin().key(), "open");
  EXPECT_EQ((--written.end()).key(), "meetingAutoStarted");
  EXPECT_EQ(json::read<Labels>(written).value(), l);
}

TEST(LabelsJson, EveryPushIsACompleteRecord) {
  Labels translated;
  translated.open = "打开";
  translated.quit = "退出";
  translated.resume_recording = "继续";
  ASSERT_NE(json::read<Labels>(json::write(translated)).value(), Labels{});

  Labels expected;
  expected.quit = "Beenden";
  EXPECT_EQ(json::read_text<Labels>(R"({"quit":"Beenden","volume":3})").value(), expected);
  expected = Labels{};
  expected.open = "";
  EXPECT_EQ(json::read_text<Labels>(R"({"open":""})").value(), expected);
}

TEST(LabelsJson, ArrayFormInKeyOrder) {
  Labels expected;
  expected.open = "a";
  expected.start_recording = "b";
  EXPECT_EQ(json::read_text<Labels>(R"(["a","b"])").value(), expected);
  json::Value all = json::Value::array();
  for (int i = 0; i < 23; ++i) all.push_back(std::to_string(i));
  const Labels full = json::read<Labels>(all).value();
  EXPECT_EQ(full.open, "0");
  EXPECT_EQ(full.meeting_auto_started, "22");
  all.push_back("23");
  EXPECT_FALSE(json::read<Labels>(all).has_value());
}

TEST(LabelsJson, RejectedPushes) {
  const char* cases[] = {
      R"({"quit":null})",
      R"({"quit":1})",
      R"({"quit":"a","quit":"b"})",
      R"([1])",
      R"("Quit")",
      "null",
  };
  for (const char* text : cases) EXPECT_FALSE(json::read_text<Labels>(text).has_value()) << text;
}

class SetLabelsTest : public ::testing::Test {
 protected:
  SetLabelsTest() {
    app_.states().manage(shell_);
    app_.states().manage(std::make_shared<ShellPorts>(ShellPorts{tray_, nullptr, nullptr}));
    EXPECT_TRUE(tray_->create({}).has_value());
  }
  Settlement call(json::Value labels) {
    return app_.call(command_table(), "shell_set_labels", json::object({{"labels", std::move(labels)}})).get();
  }

  Runtime runtime_{Runtime::Options{1, 1}};
  InProcessApp app_{runtime_};
  std::shared_ptr<ShellState> shell_ = std::make_shared<ShellState>();
  std::shared_ptr<testing::RecordedTray> tray_ = std::make_shared<testing::RecordedTray>();
};

TEST_F(SetLabelsTest, ReplacesTheTextsAndRedrawsTheTray) {
  ASSERT_EQ(*call(json::object({{"open", "打开"}, {"quit", "退出"}})), json::Value(nullptr));
  EXPECT_EQ(shell_->labels().open, "打开");
  ASSERT_EQ(tray_->menus().size(), 2u);
  EXPECT_EQ(tray_->menus().back().front().text, "打开");
  EXPECT_EQ(tray_->tooltips().back(), "Mavren");

  // A later push of only `quit` drops the earlier translation of `open`.
  ASSERT_TRUE(call(json::object({{"quit", "Q"}})).has_value());
  EXPECT_EQ(shell_->labels().open, "Open Mavren");
  EXPECT_EQ(shell_->labels().quit, "Q");
}

TEST_F(SetLabelsTest, ABadPushChangesNothing) {
  ASSERT_TRUE(call(json::object({{"quit", "退出"}})).has_value());
  for (json::Value bad : {json::object({{"quit", nullptr}}), json::object({{"quit", 1}}), json::Value(5)}) {
    EXPECT_FALSE(call(bad).has_value()) << bad.dump();
  }
  EXPECT_EQ(shell_->labels().quit, "退出");
  EXPECT_EQ(tray_->menus().size(), 2u);  // the creation and the one good push
}

}  // namespace
}  // namespace mavren::app
