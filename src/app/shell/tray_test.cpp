/*
 * Checks the tray's pure builders (menu, tooltip, badge) against fixed tables, then the tray as a
 * whole against recording fakes. The whole-tray tests register shell state, meeting state and
 * ports in an in-process app, drive it through create_tray, refresh_tray and the handlers the tray
 * was given, and read back what the fakes recorded. A refresh before a successful create_tray must
 * leave no trace, so the tests that refresh or click create the tray first.
 */
#include "app/shell/tray.h"

#include <gtest/gtest.h>

#include "app/frame/in_process_app.h"
#include "app/shell/meeting_shell.h"
#include "app/shell/shell_fakes.h"
#include "app/shell/shell_states.h"

namespace mavren::app {
namespace {

using audio::SessionState;

// The parts of the menu and tooltip that change with the phase; the open and quit entries are
// written out in the test itself.
struct Shown {
  std::string toggle, pause;
  bool pause_enabled;
  std::string tooltip;
};

// Starting already offers to stop but cannot be paused yet, and stopping looks just like idle.
TEST(TrayMenu, ItemsAndTooltipPerPhase) {
  const Labels l;
  const std::vector<std::pair<RecordingPhase, Shown>> cases = {
      {std::nullopt, {"Start recording", "Pause", false, "Mavren"}},
      {SessionState::idle, {"Start recording", "Pause", false, "Mavren"}},
      {SessionState::starting, {"Stop recording", "Pause", false, "Mavren \u2014 recording"}},
      {SessionState::recording, {"Stop recording", "Pause", true, "Mavren \u2014 recording"}},
      {SessionState::paused, {"Stop recording", "Resume", true, "Mavren \u2014 paused"}},
      {SessionState::stopping, {"Start recording", "Pause", false, "Mavren"}},
  };
  for (const auto& [phase, shown] : cases) {
    // The empty items are the separators.
    const TrayMenu expected = {{"open", "Open Mavren", true},  {},
                               {"toggle", shown.toggle, true}, {"pause", shown.pause, shown.pause_enabled},
                               {},                             {"quit", "Quit", true}};
    EXPECT_EQ(tray_menu(l, phase, std::nullopt), expected) << shown.toggle << shown.pause;
    EXPECT_EQ(tray_tooltip(l, phase), shown.tooltip);
  }
}

// The pending app adds an entry and a separator to the usual six items, hence eight, and moves
// "open" to index 2.
TEST(TrayMenu, PendingMeetingComesFirst) {
  const TrayMenu menu = tray_menu(Labels{}, std::nullopt, "Zoom");
  ASSERT_EQ(menu.size(), 8u);
  EXPECT_EQ(menu[0], (TrayMenuItem{"meeting", "Record this meeting \u2014 Zoom", true}));
  EXPECT_EQ(menu[1], TrayMenuItem{});
  EXPECT_EQ(menu[2].id, "open");
}

// The fill matches neither badge colour nor white, and its alpha of 40 differs from the badge's
// 255, so an untouched pixel cannot be taken for a drawn one.
Icon filled(std::uint32_t w, std::uint32_t h) {
  Icon icon;
  icon.width = w;
  icon.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) icon.rgba.insert(icon.rgba.end(), {10, 20, 30, 40});
  return icon;
}

struct BadgeCount {
  int coloured = 0, white = 0;
  // The minima start at the highest value so that the first badge pixel replaces them; with no
  // badge pixel they stay there.
  std::uint32_t min_x = ~0u, max_x = 0, min_y = ~0u, max_y = 0;
};

// Tallies badge pixels and their bounding box. A pixel that is neither pure colour, pure white nor
// the untouched fill fails the test, so blended edges are not accepted.
BadgeCount count(const Icon& icon, Rgb colour) {
  BadgeCount c;
  for (std::uint32_t y = 0; y < icon.height; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      const std::uint8_t* p = &icon.rgba[(y * icon.width + x) * 4];
      const bool col = p[0] == colour.r && p[1] == colour.g && p[2] == colour.b && p[3] == 255;
      const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
      if (!col && !white) {
        EXPECT_TRUE(p[0] == 10 && p[1] == 20 && p[2] == 30 && p[3] == 40) << x << "," << y;
        continue;
      }
      (col ? c.coloured : c.white) += 1;
      c.min_x = std::min(c.min_x, x), c.max_x = std::max(c.max_x, x);
      c.min_y = std::min(c.min_y, y), c.max_y = std::max(c.max_y, y);
    }
  }
  return c;
}

// The 32 x 16 case has the counts of the 16 x 16 one with its box 16 pixels further right: size
// follows the smaller side, position the lower right corner. In each case the last row and column
// stay free.
TEST(TrayBadge, PixelsOfTheDisc) {
  struct Case {
    std::uint32_t w, h;
    Rgb colour;
    int coloured, white;
    std::uint32_t min_x, max_x, min_y, max_y;
  };
  const Case cases[] = {
      {32, 32, kBadgeRed, 119, 64, 16, 30, 16, 30},
      {16, 16, kBadgeAmber, 15, 33, 7, 14, 7, 14},
      {32, 16, kBadgeRed, 15, 33, 23, 30, 7, 14},  // r from the smaller side, centre (27.16, 11.16)
  };
  for (const auto& c : cases) {
    Icon icon = filled(c.w, c.h);
    draw_phase_badge(icon, c.colour);
    const BadgeCount got = count(icon, c.colour);
    EXPECT_EQ(got.coloured, c.coloured) << c.w << "x" << c.h;
    EXPECT_EQ(got.white, c.white) << c.w << "x" << c.h;
    EXPECT_EQ(got.min_x, c.min_x);
    EXPECT_EQ(got.max_x, c.max_x);
    EXPECT_EQ(got.min_y, c.min_y);
    EXPECT_EQ(got.max_y, c.max_y);
  }
  Icon empty;
  draw_phase_badge(empty, kBadgeRed);
  EXPECT_TRUE(empty.rgba.empty());
}

// The members are built in the order declared, so the runtime exists before the app that uses it,
// and the app before the meeting state. The constructor body registers them once all are ready.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    app_.states().manage(shell_);
    app_.states().manage(meeting_);
    app_.states().manage(std::make_shared<ShellPorts>(ShellPorts{tray_, notifier_, desktop_}));
    desktop_->set_icon(filled(32, 32));
  }
  Runtime runtime_{Runtime::Options{1, 1}};
  InProcessApp app_{runtime_};
  std::shared_ptr<ShellState> shell_ = std::make_shared<ShellState>();
  std::shared_ptr<MeetingState> meeting_ =
      std::make_shared<MeetingState>(shell_meeting_shell(app_), recording_control_recorder(), nullptr, nullptr);
  std::shared_ptr<testing::RecordedTray> tray_ = std::make_shared<testing::RecordedTray>();
  std::shared_ptr<testing::RecordedNotifier> notifier_ = std::make_shared<testing::RecordedNotifier>();
  std::shared_ptr<testing::RecordedDesktop> desktop_ = std::make_shared<testing::RecordedDesktop>();
};

TEST_F(TrayTest, CreatedWithThePlainIconAndIdleMenu) {
  refresh_tray(app_, SessionState::recording);  // no tray yet: nothing happens
  EXPECT_TRUE(tray_->menus().empty());
  create_tray(app_);
  EXPECT_TRUE(shell_->tray_ready);
  EXPECT_EQ(tray_->menus().back(), tray_menu(Labels{}, std::nullopt, std::nullopt));
  EXPECT_EQ(tray_->tooltips().back(), "Mavren");
  EXPECT_EQ(tray_->icons().back().rgba, filled(32, 32).rgba);
}

TEST_F(TrayTest, ARefusedTrayLeavesTrayReadyUnset) {
  tray_->refuse("no watcher");
  create_tray(app_);
  EXPECT_FALSE(shell_->tray_ready);
  // Without tray_ready the refresh must not reach the port, so no menu is recorded.
  refresh_tray(app_, SessionState::recording);
  EXPECT_TRUE(tray_->menus().empty());
}

TEST_F(TrayTest, RefreshFollowsThePhaseAndRestoresThePlainIcon) {
  create_tray(app_);
  refresh_tray(app_, SessionState::paused);
  // 119 is the coloured count of the 32 x 32 case above.
  EXPECT_EQ(count(tray_->icons().back(), kBadgeAmber).coloured, 119);
  EXPECT_EQ(tray_->tooltips().back(), "Mavren \u2014 paused");
  EXPECT_EQ(tray_->menus().back()[3], (TrayMenuItem{"pause", "Resume", true}));
  // The badge has to go on a copy: had it been drawn into the default icon, the plain one could
  // not come back here.
  refresh_tray(app_, SessionState::idle);
  EXPECT_EQ(tray_->icons().back().rgba, filled(32, 32).rgba);

  // Without a default icon the icon is never touched.
  desktop_->set_icon(std::nullopt);
  const auto icons = tray_->icons().size();
  refresh_tray(app_, SessionState::recording);
  EXPECT_EQ(tray_->icons().size(), icons);
  EXPECT_EQ(tray_->tooltips().back(), "Mavren \u2014 recording");
}

// "open" and the click on the icon each show the main window, and the unknown id does nothing,
// hence two.
TEST_F(TrayTest, MenuEntries) {
  meeting_->set_pending(meeting::MeetingDetection{"zoom", "Zoom", {}});
  create_tray(app_);
  EXPECT_EQ(tray_->menus().back()[0].id, "meeting");
  tray_->tray_item().on_menu("open");
  tray_->tray_item().on_activate();
  tray_->tray_item().on_menu("nothing");
  EXPECT_EQ(desktop_->shown_main(), 2);
  tray_->tray_item().on_menu("quit");  // nothing runs: out at once, no question
  EXPECT_TRUE(shell_->quitting);
  EXPECT_EQ(desktop_->exits(), 1);
  EXPECT_TRUE(desktop_->questions().empty());
}

}  // namespace
}  // namespace mavren::app
