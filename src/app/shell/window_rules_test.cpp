/*
 * Tests the rules that place, size, show and hide the meeting widget and the main window. The
 * WindowPlacementTest cases call pure geometry and decision functions with literal monitors and
 * compare the results. The WindowRulesTest cases drive the real shell functions against a recorded
 * desktop, whose log lists window operations in order, and a settings store that both feeds those
 * functions and receives what they save. take_log() is also called just to drop earlier entries,
 * so the next expectation sees only the step under test. Tests that start a recording stop it
 * again before they end or move on.
 */
#include "app/shell/window_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "app/meeting/meeting_state.h"
#include "app/shell/meeting_shell.h"
#include "app/shell/shell_fixture.h"

namespace mavren::app {
namespace {

using audio::SessionState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Window = testing::RecordedDesktop::Window;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// Adds a meeting state and one 1920 x 1080 monitor at the origin to the shell fixture. Tests that
// need other monitors replace them.
class WindowRulesTest : public testing::ShellFixture {
 protected:
  WindowRulesTest() {
    app_.states().manage(meeting_);
    desktop_->set_monitors({{0, 0, 1920, 1080}});
  }

  // Gives the setting's raw JSON text, so a string keeps its quotes: a policy of always reads as
  // "\"always\"". Expectations on stored() compare text, not decoded values.
  std::optional<std::string> stored(std::string_view key) { return store_->get_setting_text(key).value(); }
  // The first four flags are visible, minimized, maximized and full screen, as the cases of the
  // main bounds test spell out. Only the first of these is set here, which is what counts as a
  // normal placement.
  void normal_main(PixelPoint position, PixelSize size) {
    desktop_->set_window("main", Window{{true, false, false, false, true}, position, size});
  }
  // False both for a hidden widget and for one not created yet. Tests that must tell the two apart
  // use has_window() or the log.
  bool widget_visible() {
    auto widget = desktop_->window("widget");
    return widget && widget->view.visible;
  }

  // Initialized from app_, which the base fixture has already built, and before the constructor
  // body hands it to states(). The test keeps its own pointer so that it can set a pending prompt
  // on the same object the shell looks up.
  std::shared_ptr<MeetingState> meeting_ =
      std::make_shared<MeetingState>(shell_meeting_shell(app_), nullptr, DetectorFactory{}, WindowsFactory{});
};

TEST(WindowPlacementTest, WidgetPlacementKeepsPullsInOrFallsBack) {
  // The second monitor spans x 1920 to 3200 and is 56 pixels shorter than the first, so its bottom
  // edge is at 1024. The expected values below follow from these edges.
  const std::vector<MonitorRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    std::vector<MonitorRect> rects;
    std::optional<WidgetPosition> stored;
    std::int32_t w, h;
    PixelPoint expected;
  };
  // A stored corner on some monitor is kept and pulled in just far enough to fit: 1800 + 360 =
  // 2160 passes 1920, so x becomes 1560. A corner on no monitor gives the default, 24 pixels from
  // the first monitor's bottom-right corner: 1920 - 360 - 24 = 1536 and 1080 - 64 - 24 = 992.
  // Right and bottom edges are exclusive, so x = 3200 is already outside. The last two cases sit
  // at the ends of the 32-bit range, where plain int32 sums would overflow.
  const Case cases[] = {
      {"no monitors, nothing stored", {}, std::nullopt, 360, 64, {24, 24}},
      {"no monitors, stored kept", {}, WidgetPosition{-5000, 7}, 360, 64, {-5000, 7}},
      {"nothing stored", two, std::nullopt, 360, 64, {1920 - 360 - 24, 1080 - 64 - 24}},
      {"inside the second monitor", two, WidgetPosition{2000, 500}, 360, 64, {2000, 500}},
      {"over the first monitor's right edge", two, WidgetPosition{1800, 100}, 360, 64, {1920 - 360, 100}},
      {"over the first's bottom edge", two, WidgetPosition{100, 1050}, 360, 64, {100, 1080 - 64}},
      {"over the second's right edge", two, WidgetPosition{3100, 10}, 360, 64, {3200 - 360, 10}},
      {"corner outside every monitor", two, WidgetPosition{-400, -400}, 360, 64, {1536, 992}},
      {"larger than its monitor", {{0, 0, 300, 50}}, WidgetPosition{10, 10}, 360, 64, {0, 0}},
      {"corner on the far edge is outside", two, WidgetPosition{3200, 0}, 56, 56, {1920 - 56 - 24, 1080 - 56 - 24}},
      {"monitor at the top of the range", {{kMax - 100, kMax - 100, 100, 100}}, WidgetPosition{kMax - 50, kMax - 50},
       56, 56, {kMax - 56, kMax - 56}},
      {"default below the range saturates", {{kMin, kMin, 10, 10}}, std::nullopt, 360, 64, {kMin, kMin}},
  };
  for (const auto& c : cases) {
    const PixelPoint at = widget_placement(c.stored, c.w, c.h, c.rects);
    EXPECT_EQ(at.x, c.expected.x) << c.what;
    EXPECT_EQ(at.y, c.expected.y) << c.what;
  }
}

// A drag may leave most of the widget off screen as long as its right 56 pixels stay on one
// monitor. For the corner at -340, that part starts at -340 + 304 = -36; moving it to 0 puts the
// corner at -304. At -250 it starts at 54, so nothing changes.
TEST(WindowPlacementTest, ADraggedWidgetKeepsItsStopButtonOnAMonitor) {
  const std::vector<MonitorRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    PixelPoint corner;
    std::int32_t w, h;
    PixelPoint expected;
  };
  // 360 x 64 wide with its right 56 pixels kept, or the 56 x 56 bubble.
  const Case cases[] = {
      {"wholly inside", {100, 100}, 360, 64, {100, 100}},
      {"only its left part off the left edge", {-250, 100}, 360, 64, {-250, 100}},
      {"its stop button off the left edge", {-340, 100}, 360, 64, {-304, 100}},
      {"off the bottom edge", {500, 1050}, 360, 64, {500, 1016}},
      {"off the top edge", {500, -40}, 360, 64, {500, 0}},
      {"across two monitors, the stop button on the second", {1800, 100}, 360, 64, {1800, 100}},
      {"off the second monitor's right edge", {3000, 100}, 360, 64, {3200 - 360, 100}},
      {"below the shorter second monitor", {2500, 1040}, 360, 64, {2500, 1024 - 64}},
      {"the bubble half off the right edge", {3180, 10}, 56, 56, {3200 - 56, 10}},
      {"far away, pulled to the nearest monitor", {-9000, -9000}, 360, 64, {-304, 0}},
  };
  for (const auto& c : cases) {
    // The fourth argument is the width of the right-hand part that must stay reachable. For the 56
    // x 56 bubble it equals the whole width, so the bubble has to stay wholly on a monitor.
    const PixelPoint at = keep_widget_reachable(c.corner, c.w, c.h, 56, two);
    EXPECT_EQ(at.x, c.expected.x) << c.what;
    EXPECT_EQ(at.y, c.expected.y) << c.what;
  }
  // With no monitors there is nothing to pull towards, and the corner comes back as given.
  EXPECT_EQ(keep_widget_reachable({-9000, 5}, 360, 64, 56, {}).x, -9000);
}

// Differs from the drag rule: a widget that sticks out at all is brought wholly back, 24 pixels
// inside the edge it crossed, while one that fits stays put even when it touches an edge.
TEST(WindowPlacementTest, AWidgetLeftPartlyOffComesBackAtTheMargin) {
  const std::vector<MonitorRect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    const char* what;
    PixelPoint corner;
    PixelPoint expected;
  };
  // Each axis is corrected on its own: from (-250, 100) only x changes, to 24. From (3000, 300)
  // the right end would be 3360, past 3200, so x becomes 3200 - 360 - 24 = 2816 and y stays 300.
  const Case cases[] = {
      {"wholly inside, even at the edge", {0, 1080 - 64}, {0, 1016}},
      {"over the left edge", {-250, 100}, {24, 100}},
      {"over the bottom-right corner", {1700, 1050}, {1920 - 360 - 24, 1080 - 64 - 24}},
      {"over the second monitor's right edge", {3000, 300}, {3200 - 360 - 24, 300}},
      {"over the top edge", {400, -20}, {400, 24}},
  };
  for (const auto& c : cases) {
    const PixelPoint at = widget_return_position(c.corner, 360, 64, two);
    EXPECT_EQ(at.x, c.expected.x) << c.what;
    EXPECT_EQ(at.y, c.expected.y) << c.what;
  }
}

TEST(WindowPlacementTest, ScaledLengthTruncatesAndSaturates) {
  struct Case {
    std::uint32_t logical;
    double scale;
    std::int32_t expected;
  };
  // The product is cut, not rounded: 56 x 1.99 = 111.44 gives 111. NaN gives 0, and products
  // beyond int32 stop at its ends, as 4000000000 does at 2147483647. Converting such a double
  // straight to an int would be undefined behaviour.
  const Case cases[] = {{360, 1.0, 360}, {56, 1.5, 84}, {64, 1.25, 80}, {56, 1.99, 111},
                        {360, std::numeric_limits<double>::quiet_NaN(), 0},
                        {360, std::numeric_limits<double>::infinity(), kMax},
                        {360, -std::numeric_limits<double>::infinity(), kMin},
                        {4000000000u, 1.0, kMax}};
  for (const auto& c : cases) EXPECT_EQ(scaled_length(c.logical, c.scale), c.expected) << c.logical << " x " << c.scale;
}

TEST(WindowPlacementTest, WidgetDecisionTable) {
  // An empty phase means that no recording session exists, which the failure message prints as -1.
  const RecordingPhase none;
  struct Case {
    RecordingPhase phase;
    Policy policy;
    bool in_front, prompt, flash, shown;
  };
  // The policy never wins over everything, even a prompt together with a flash. During a
  // recording, auto shows the widget only while main is not in front, and always ignores that.
  // Outside a recording, always alone is not enough: it takes a prompt or a flash, and main in
  // front hides the widget even then.
  const Case cases[] = {
      {SessionState::recording, Policy::auto_, false, false, false, true},
      {SessionState::recording, Policy::auto_, true, false, false, false},
      {SessionState::paused, Policy::always, true, false, false, true},
      {SessionState::starting, Policy::never, false, true, true, false},
      {none, Policy::always, false, false, false, false},
      {none, Policy::always, true, true, false, false},
      {none, Policy::auto_, false, true, false, true},
      {none, Policy::auto_, false, false, true, true},
      {SessionState::stopping, Policy::auto_, false, false, true, true},
      {SessionState::idle, Policy::auto_, true, false, true, false},
      {none, Policy::never, false, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(widget_shown(c.phase, c.policy, c.in_front, c.prompt, c.flash), c.shown)
        << (c.phase ? static_cast<int>(*c.phase) : -1) << " " << to_string(c.policy) << " front " << c.in_front
        << " prompt " << c.prompt << " flash " << c.flash;
  }
}

TEST_F(WindowRulesTest, FirstShowCreatesSizesPlacesAndShowsLaterShowsKeepThePosition) {
  // Widget sizes in the log are logical, while positions and monitors are in physical pixels. At
  // scale 2 the 56 pixel bubble covers 112, which is what the placement subtracts; the 24 pixel
  // margin is not scaled.
  desktop_->set_scale(2.0);
  set("widget.collapsed", json::Value(true));
  refresh_widget(app_, SessionState::recording);
  // Limits are lifted before each resize, since those of the old size would get in the way, and
  // then minimum and maximum are both set to the new size. The sizing is repeated just before the
  // show because every show goes through it, not only the one that creates the widget.
  EXPECT_THAT(desktop_->take_log(),
              ElementsAre("create widget 56x56", "limits widget none none", "size widget 56x56",
                          "limits widget 56x56 56x56", "move widget 1784,944",  // 1920 - 112 - 24, 1080 - 112 - 24
                          "limits widget none none", "size widget 56x56", "limits widget 56x56 56x56",
                          "show widget"));

  desktop_->set_in_front(true);
  // The policy is still the default here, which acts as auto, so main in front hides the widget.
  // It is hidden and not destroyed, which is why the next show logs neither a create nor a move.
  refresh_widget(app_, SessionState::recording);
  EXPECT_THAT(desktop_->take_log(), ElementsAre("hide widget"));

  // Outside a recording a pending prompt shows it expanded, whatever "widget.collapsed" says.
  desktop_->set_in_front(false);
  meeting_->set_pending(meeting::MeetingDetection{"zoom", "Zoom"});
  refresh_widget(app_, std::nullopt);
  EXPECT_THAT(desktop_->take_log(), ElementsAre("limits widget none none", "size widget 360x64",
                                                "limits widget 360x64 360x64", "show widget"));
  set("widget.policy", json::Value("never"));
  // The prompt is still pending, so this hide comes from the policy alone.
  refresh_widget(app_, std::nullopt);
  EXPECT_THAT(desktop_->take_log(), ElementsAre("hide widget"));
}

TEST_F(WindowRulesTest, NothingHiddenThatDoesNotExistAndAFailedCreationIsLoggedAndRetried) {
  // No phase, no prompt and no widget: the refresh must not send a hide to a window that was never
  // created.
  refresh_widget(app_, std::nullopt);
  EXPECT_THAT(desktop_->take_log(), IsEmpty());

  testing::LogCapture log("mavren_client_lib::shell::widget");
  desktop_->refuse_widget("no display");
  refresh_widget(app_, SessionState::recording);
  // The attempt is logged but nothing follows it: no sizing, move or show is sent to a widget that
  // could not be created.
  EXPECT_THAT(desktop_->take_log(), ElementsAre("create widget 360x64"));
  EXPECT_THAT(log.lines(), ElementsAre("warning 无法创建悬浮小窗:no display"));
  EXPECT_FALSE(desktop_->has_window("widget"));

  // Lets creation succeed again. No widget was left behind, so the next refresh starts over with a
  // create, and the stored position, which fits the monitor, is used unchanged.
  desktop_->refuse_widget(std::nullopt);
  set("widget.position", json::parse(R"({"x":100,"y":200})").value());
  refresh_widget(app_, SessionState::recording);
  auto lines = desktop_->take_log();
  EXPECT_THAT(lines, ::testing::Contains("move widget 100,200"));
  EXPECT_EQ(lines.back(), "show widget");
}

TEST_F(WindowRulesTest, MainBoundsAreSavedOnlyFromANormalPlacementOfAtLeast400By300) {
  struct Case {
    const char* what;
    WindowView view;
    PixelSize size;
    bool fail_queries;
    bool saved;
  };
  // The view flags are visible, minimized, maximized, full screen, and a fifth that makes no
  // difference to saving. The limits are inclusive: 400 x 300 is saved, 399 x 700 and 1000 x 299
  // are not.
  const Case cases[] = {
      {"normal", {true, false, false, false, false}, {1000, 700}, false, true},
      {"exactly the minimum", {true, false, false, false, true}, {400, 300}, false, true},
      {"399 wide", {true, false, false, false, false}, {399, 700}, false, false},
      {"299 high", {true, false, false, false, false}, {1000, 299}, false, false},
      {"hidden", {false, false, false, false, false}, {1000, 700}, false, false},
      {"minimized", {true, true, false, false, false}, {1000, 700}, false, false},
      {"maximized", {true, false, true, false, false}, {1000, 700}, false, false},
      {"full screen", {true, false, false, true, false}, {1000, 700}, false, false},
      {"queries fail", {true, false, false, false, false}, {1000, 700}, true, false},
  };
  for (const auto& c : cases) {
    set("window.main.bounds", json::parse(R"({"x":1,"y":2,"w":800,"h":600})").value());
    // The stored bounds are put back before each case, so a case that must not save cannot pass or
    // fail on what an earlier one left. The negative x shows that positions left of the first
    // monitor are saved as they are.
    desktop_->set_window("main", Window{c.view, {-30, 40}, c.size});
    desktop_->fail_queries(c.fail_queries);
    for (auto kind : {WindowEventKind::moved, WindowEventKind::resized}) {
      // False lets the event take its normal course. In these tests only a close request on main
      // returns true.
      EXPECT_FALSE(on_window_event(app_, "main", kind, {-30, 40}));
      const Bounds expected = c.saved ? Bounds{-30, 40, c.size.width, c.size.height} : Bounds{1, 2, 800, 600};
      EXPECT_EQ(store_->get_setting<Bounds>("window.main.bounds").value(), expected) << c.what;
    }
  }
}

// The position is checked against work areas, not whole monitors, so a restored window does not
// end up under a panel. The size is applied before the move.
TEST_F(WindowRulesTest, RestoredBoundsComeBackWithinAMonitorsWorkArea) {
  desktop_->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
  // A panel along the top of the first monitor.
  desktop_->set_work_areas(std::vector<MonitorRect>{{0, 40, 1920, 1040}, {1920, 0, 1280, 1024}});
  struct Case {
    const char* stored;
    std::vector<std::string> log;
  };
  // Bounds may be stored as an object or as an array of x, y, w, h. For the corner at (5000,
  // 3000), on no monitor, the default is 1920 - 1000 - 24 = 896 and 40 + 1040 - 700 - 24 = 356. In
  // the case 1920 wide after clamping, the margin would give x = -24, so the left edge at 0 wins.
  // An object with a missing field, or a value that is no bounds at all, leaves the window
  // untouched.
  const Case cases[] = {
      {R"({"x":100,"y":50,"w":1200,"h":800})", {"size main 1200x800", "move main 100,50"}},
      {"[2000,10,1000,700]", {"size main 1000x700", "move main 2000,10"}},
      // A monitor no longer there: 24 pixels from the first monitor's bottom-right corner.
      {R"({"x":5000,"y":3000,"w":1000,"h":700})", {"size main 1000x700", "move main 896,356"}},
      // Wider than the monitor holding its corner: as wide as that monitor, on its left edge.
      {R"({"x":2100,"y":100,"w":1500,"h":700})", {"size main 1280x700", "move main 1920,100"}},
      // Larger than any screen: the work area's size, then its top-left corner.
      {R"({"x":10,"y":10,"w":5000,"h":4000})", {"size main 1920x1040", "move main 0,40"}},
      {R"({"x":3000,"y":900,"w":5000,"h":4000})", {"size main 1280x1024", "move main 1920,0"}},
      // On no monitor and too large: the first work area's size in its default corner.
      {R"({"x":-9000,"y":0,"w":3000,"h":500})", {"size main 1920x500", "move main 0,556"}},
      {R"({"x":1,"y":2,"w":3})", {}},
      {R"("big")", {}},
  };
  for (const auto& c : cases) {
    set("window.main.bounds", json::parse(c.stored).value());
    restore_main_bounds(app_);
    EXPECT_EQ(desktop_->take_log(), c.log) << c.stored;
  }
  // With neither monitors nor work areas known there is nothing to fit into, so the stored bounds
  // are applied as they are, negative corner included.
  desktop_->set_monitors({});
  desktop_->set_work_areas(std::nullopt);
  set("window.main.bounds", json::parse("[-7,-8,640,480]").value());
  restore_main_bounds(app_);
  EXPECT_THAT(desktop_->take_log(), ElementsAre("size main 640x480", "move main -7,-8"));
  // Without a main window the valid stored bounds must cause no size or move call.
  desktop_->remove_window("main");
  restore_main_bounds(app_);
  EXPECT_THAT(desktop_->take_log(), IsEmpty());
}

TEST_F(WindowRulesTest, CloseFlow) {
  struct Case {
    const char* what;
    bool quitting, recording, tray;
    const char* close_to_tray;  // nullptr: absent
    bool hidden, asked, exited;
  };
  // Without the tray to come back from, closing main is quitting: asked while recording, at once when idle.
  const Case cases[] = {
      {"quitting", true, true, true, nullptr, false, false, false},
      {"recording with a tray, default", false, true, true, nullptr, true, false, false},
      {"recording with a tray, off: the quit question", false, true, true, "false", false, true, false},
      {"recording without a tray asks", false, true, false, nullptr, false, true, false},
      {"idle, tray, default", false, false, true, nullptr, true, false, false},
      {"idle, tray, unreadable", false, false, true, "\"yes\"", true, false, false},
      {"idle, tray, off: quits", false, false, true, "false", false, false, true},
      {"idle, no tray: quits", false, false, false, nullptr, false, false, true},
  };
  // The cases share one fixture, so each sets every input again and the end of the loop undoes
  // what the case started.
  for (const auto& c : cases) {
    shell_->quitting = c.quitting;
    shell_->tray_ready = c.tray;
    // A JSON null stands in for the absent setting. Like the unreadable "yes", it falls back to
    // closing to the tray.
    if (c.close_to_tray) set("app.close-to-tray", json::parse(c.close_to_tray).value());
    else set("app.close-to-tray", json::Value(nullptr));
    if (c.recording) start();
    normal_main({0, 0}, {1200, 800});
    // Questions and exits add up over the whole test, so each case compares with the counts taken
    // just before its close.
    const auto questions = desktop_->questions().size();
    const int exits = desktop_->exits();
    desktop_->take_log();

    // True means the close was held back and the shell decides what happens instead: hide, ask or
    // exit. Only while quitting does the close go through.
    const bool kept = on_window_event(app_, "main", WindowEventKind::close_requested);
    EXPECT_EQ(kept, !c.quitting) << c.what;
    EXPECT_EQ(desktop_->window("main")->view.visible, !c.hidden) << c.what;
    EXPECT_EQ(desktop_->questions().size(), questions + (c.asked ? 1 : 0)) << c.what;
    EXPECT_EQ(desktop_->exits(), exits + (c.exited ? 1 : 0)) << c.what;
    if (c.asked) desktop_->answer(false);  // cancelled, so that the next case is asked anew
    if (c.hidden) {
      EXPECT_EQ(widget_visible(), c.recording) << c.what;  // an auto widget shows up
    }
    if (c.recording) shell_toggle_recording(app_, ToggleIntent::stop);
    // Stopping can arm the saved flash, which shows an auto widget even when idle. Left armed, it
    // would break the next idle case that expects the widget to stay hidden.
    clear_saved_flash(app_);
    shell_->quitting = false;
  }
}

TEST_F(WindowRulesTest, TheHiddenNoticeIsShownOnceEvenWhenItFails) {
  shell_->tray_ready = true;
  for (int i = 0; i < 2; ++i) {
    // The first close hid main, so it is made visible again for the second to be a real close.
    // Both closes are held back, yet only one notice may appear.
    normal_main({0, 0}, {1200, 800});
    EXPECT_TRUE(on_window_event(app_, "main", WindowEventKind::close_requested));
  }
  const Labels labels;
  EXPECT_THAT(notifier_->shown(), ElementsAre(std::pair{labels.hidden_title, labels.hidden_body}));
  EXPECT_EQ(stored("app.hidden-notice-shown"), "true");
  // Without a notifier the flag is still written before the attempt.
  set("app.hidden-notice-shown", json::Value(false));
  app_.states().try_get<ShellPorts>()->notifier = nullptr;
  notify_hidden_once(app_);
  EXPECT_EQ(stored("app.hidden-notice-shown"), "true");
}

TEST_F(WindowRulesTest, WidgetMovesAreSavedAndFocusChangesOfMainRefreshTheWidget) {
  set("widget.policy", json::Value("never"));
  EXPECT_FALSE(on_window_event(app_, "widget", WindowEventKind::moved, {-12, 345}));
  // Saved although the policy is never: recording a move does not depend on whether the widget may
  // be shown.
  EXPECT_EQ(store_->get_setting<WidgetPosition>("widget.position").value(), (WidgetPosition{-12, 345}));
  // A resize carries a position too, but it must not overwrite the saved one.
  EXPECT_FALSE(on_window_event(app_, "widget", WindowEventKind::resized, {1, 1}));
  EXPECT_FALSE(on_window_event(app_, "widget", WindowEventKind::close_requested));
  EXPECT_EQ(store_->get_setting<WidgetPosition>("widget.position").value(), (WidgetPosition{-12, 345}));

  set("widget.policy", json::Value("auto"));
  start();
  on_window_event(app_, "main", WindowEventKind::blurred);
  EXPECT_TRUE(widget_visible());
  // The refresh asks the desktop whether main is in front instead of trusting the event, so the
  // recorded state has to change before focused is sent.
  desktop_->set_in_front(true);
  on_window_event(app_, "main", WindowEventKind::focused);
  EXPECT_FALSE(widget_visible());
  shell_toggle_recording(app_, ToggleIntent::stop);
}

TEST_F(WindowRulesTest, ShowMainWindowBringsItForwardThenRefreshes) {
  start();
  refresh_widget(app_, SessionState::recording);
  desktop_->take_log();
  desktop_->set_in_front(true);
  show_main_window(app_);
  // The order matters: the refresh has to see main in front already, or an auto widget would stay
  // visible during a recording.
  EXPECT_THAT(desktop_->take_log(), ElementsAre("show_main", "hide widget"));
  desktop_->remove_window("main");
  show_main_window(app_);
  // The refresh runs even without a main window. It sends the hide again although the widget is
  // already hidden, and the count of shown main windows stays at 1.
  EXPECT_THAT(desktop_->take_log(), ElementsAre("hide widget"));
  EXPECT_EQ(desktop_->shown_main(), 1);
  shell_toggle_recording(app_, ToggleIntent::stop);
}

TEST_F(WindowRulesTest, WidgetCommands) {
  EXPECT_TRUE(call("widget_set_policy", json::object({{"policy", "always"}})));
  EXPECT_EQ(stored("widget.policy"), "\"always\"");
  // Policy names are matched with case, so "Always" is refused and the earlier value stays stored.
  const auto refused = call("widget_set_policy", json::object({{"policy", "Always"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(stored("widget.policy"), "\"always\"");

  // No widget yet: only the setting changes.
  EXPECT_TRUE(call("widget_set_collapsed", json::object({{"collapsed", true}})));
  EXPECT_EQ(stored("widget.collapsed"), "true");
  EXPECT_THAT(desktop_->take_log(), IsEmpty());
  // The main page hears each change, so that its switch does not stay as it was.
  ASSERT_FALSE(app_.events().empty());
  EXPECT_EQ(app_.events().back().window, std::optional<std::string>("main"));
  EXPECT_EQ(app_.events().back().name, "widget://collapsed");
  EXPECT_EQ(app_.events().back().payload, json::Value(true));
  // A hidden widget takes the new size, and is neither shown nor moved.
  refresh_widget(app_, SessionState::recording);
  // Leaves a widget that exists but is hidden, which is the state the next command needs.
  refresh_widget(app_, std::nullopt);
  desktop_->take_log();
  EXPECT_TRUE(call("widget_set_collapsed", json::object({{"collapsed", false}})));
  EXPECT_EQ(app_.events().back().payload, json::Value(false));
  EXPECT_THAT(desktop_->take_log(),
              ElementsAre("limits widget none none", "size widget 360x64", "limits widget 360x64 360x64"));
  EXPECT_FALSE(widget_visible());
}

TEST_F(WindowRulesTest, TheSavedFlashShowsTheWidgetUntilTheTimerAfterTheSave) {
  start();
  shell_toggle_recording(app_, ToggleIntent::stop);  // not in front, policy auto: the flash is armed
  ASSERT_TRUE(flash_->deadline().has_value());
  refresh_widget_current(app_);  // what the stop's own state report does
  EXPECT_TRUE(widget_visible());
  // An upper bound only, so that a timer that does not fire fails the test instead of hanging it.
  // The loop ends as soon as the widget is hidden.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (widget_visible() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(widget_visible());
  // The widget must not vanish before the deadline. The deadline is still readable after it has
  // passed; clear_saved_flash is what empties it.
  EXPECT_GE(std::chrono::steady_clock::now(), *flash_->deadline());

  // Ending the flash early hides it as well.
  flash_->arm(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  refresh_widget_current(app_);
  EXPECT_TRUE(widget_visible());
  // The deadline is a minute away, so the hide seen here comes from the clearing itself and not
  // from the timer.
  clear_saved_flash(app_);
  EXPECT_FALSE(widget_visible());
  EXPECT_FALSE(flash_->deadline().has_value());
}

}  // namespace
}  // namespace mavren::app
