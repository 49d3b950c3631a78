/*
 * Checks how window titles become a meeting title, from pure text functions up to detection over a
 * faked system. The table covers cleaning of one title, the next tests cover choosing among
 * several titles and cutting text by UTF-16 units. The fixture tests then fill one shared
 * FakeSystem, run detect_meeting_title and compare the title it gives. An empty optional stands
 * for "no title" throughout.
 */
#include "meeting/window_title.h"

#include <gtest/gtest.h>

#include "meeting/fake_platform.h"

namespace mavren::meeting {
namespace {

// One table row: the three inputs of clean_meeting_title and its result, where std::nullopt means
// the title is rejected.
struct CleanCase {
  std::string title;
  bool browser;
  std::string app;
  std::optional<std::string> expected;
};

TEST(CleanMeetingTitle, Table) {
  // Sits on the length limit: 200 characters are kept, and the row with one more is rejected as a
  // whole, not shortened.
  const std::string a200(200, 'a');
  const std::vector<CleanCase> cases = {
      {"Weekly sync - Zoom", false, "Zoom", "Weekly sync"},
      {"Zoom Workplace", false, "Zoom", std::nullopt},  // generic
      {"Zoom Meeting", false, "Zoom", std::nullopt},    // a product name
      {"Meet - abc-defg-hij - Google Chrome", true, "Browser", "abc-defg-hij"},
      {"Some video - Google Chrome", true, "Browser", std::nullopt},  // a browser names no product
      {"Standup | Slack | Zoom", false, "Zoom", "Standup"},
      {"HUDDLE", false, "Huddle", std::nullopt},  // the app's own name, ASCII case folded
      {a200 + "b", false, "Zoom", std::nullopt},
      {a200, false, "Zoom", a200},
      {"Plan\tReview", false, "Zoom", std::nullopt},
      {"Plan \u0085 Review", false, "Zoom", std::nullopt},  // C1 control
      {"See https://x.example/y", false, "Zoom", std::nullopt},
      {"  Retro  ", false, "Zoom", "Retro"},
      // Suffixes once each, in table order: Brave then Chrome is not undone in reverse.
      {"Sync - Meet - Brave - Google Chrome", true, "Browser", "Sync"},
      {"Sync - Meet - Google Chrome - Brave", true, "Browser", std::nullopt},
      {"Q3 \u2014 Microsoft Teams \u2014 Mozilla Firefox", true, "Browser", "Q3"},
      {"腾讯会议 - 周会", false, "腾讯会议", "周会"},
      {"会议", false, "腾讯会议", std::nullopt},
      {"HOME", false, "Slack", std::nullopt},
      {"Ärger - zoom", false, "X", "Ärger - zoom"},  // products compare case-sensitively
      {"ÄRGER", false, "ärger", "ÄRGER"},          // only A-Z fold
  };
  for (const auto& c : cases) {
    // Printing the title names the failing row, since every row reports from this same line.
    EXPECT_EQ(clean_meeting_title(c.title, c.browser, c.app), c.expected) << c.title;
  }
}

TEST(UniqueMeetingTitle, OneDistinctTitleOrNone) {
  // The second title cleans to nothing, so it does not compete with the first.
  EXPECT_EQ(unique_meeting_title({"Weekly sync - Zoom", "Zoom Workplace"}, false, "Zoom"), "Weekly sync");
  EXPECT_EQ(unique_meeting_title({"Meet - abc - Google Chrome", "Meet - abc - Google Chrome"}, true, "Browser"),
            "abc");
  EXPECT_EQ(unique_meeting_title({"Meet - abc - Google Chrome", "Meet - xyz - Google Chrome"}, true, "Browser"),
            std::nullopt);
  EXPECT_EQ(unique_meeting_title({}, false, "Zoom"), std::nullopt);
}

TEST(CutUtf16Units, CountsUnitsAndReplacesASplitPair) {
  // With 1022 units before it, a two-unit character ends at 1024. The default cut falls after
  // 1023, so the lone half becomes U+FFFD, while the one-unit "é" still fits.
  const std::string a1022(1022, 'a');
  EXPECT_EQ(cut_utf16_units(a1022 + "\U0001F3A5"), a1022 + "\uFFFD");  // the pair split by the cut
  EXPECT_EQ(cut_utf16_units(a1022 + "é"), a1022 + "é");
  EXPECT_EQ(cut_utf16_units(a1022 + "éz"), a1022 + "é");
  // One unit for x and two for the pair make exactly 3, so the pair survives whole.
  EXPECT_EQ(cut_utf16_units("x\U0001F3A5y", 3), "x\U0001F3A5");
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(cut_utf16_units("a\xFF" "b"), "a\uFFFD" "b");
}

class DetectTitleTest : public ::testing::Test {
 protected:
  // Declared first because members are built in order, and the detector and window source below
  // both take this pointer.
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  MeetingDetector detector_{load_builtin_catalog(), std::make_unique<FakeProcessSource>(system_),
                            std::make_unique<FakeAudioAppsSource>(system_)};
  FakeWindowSource windows_{system_};
};

TEST_F(DetectTitleTest, VisibleWindowsOfThePickedAppOnly) {
  system_->processes = {{1, std::nullopt, "systemd", "/sbin/init", 0},
                        {200, 1, "zoom", "/opt/zoom/zoom", 1000},
                        {201, 200, "helper", "/opt/zoom/helper", 1000},
                        {300, 1, "gedit", "/usr/bin/gedit", 1000}};
  system_->microphone = {{"zoom"}, true};
  // Only the first window yields a title. The others are generic, hidden, owned by another
  // process, without a pid, or empty.
  system_->windows = {{200, true, "Weekly sync - Zoom"}, {201, true, "Zoom Workplace"},
                      {200, false, "Hidden plan - Zoom"}, {300, true, "Notes - Zoom"},
                      {std::nullopt, true, "No pid - Zoom"}, {200, true, ""}};
  // The pid list is filled by the scan inside detect_meeting_title, so the same query gives 200
  // and 201 only after the next call.
  EXPECT_EQ(pids_of_app(detector_, "zoom"), std::vector<std::uint32_t>{});  // before any scan
  EXPECT_EQ(detect_meeting_title(detector_, windows_), "Weekly sync");
  EXPECT_EQ(pids_of_app(detector_, "zoom"), (std::vector<std::uint32_t>{200, 201}));

  system_->windows.push_back({201, true, "Other call - Zoom"});
  EXPECT_EQ(detect_meeting_title(detector_, windows_), std::nullopt);  // two meetings: no guess
}

TEST_F(DetectTitleTest, NoPickNoTitle) {
  system_->processes = {{200, std::nullopt, "zoom", "/opt/zoom/zoom", 1000}};
  system_->windows = {{200, true, "Weekly sync - Zoom"}};
  // The process and its titled window exist, but with no microphone use and no sessions no app is
  // picked.
  system_->microphone = {};
  system_->sessions = std::nullopt;
  EXPECT_EQ(detect_meeting_title(detector_, windows_), std::nullopt);
}

}  // namespace
}  // namespace mavren::meeting
