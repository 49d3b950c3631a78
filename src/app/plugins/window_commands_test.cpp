// The window plugin on the calling window: facts from the shell's desktop port and the window control,
// actions on the caller only, the monitors, the web views and the file chooser.
#include "app/plugins/plugin_fixture.h"

namespace mavren::app::testing {
namespace {

// Sets up two windows whose flags, places and sizes differ, so an answer taken from the wrong
// window gives a wrong value. `main` is visible and maximized, while `widget` is hidden and
// minimized.
class WindowTest : public PluginTest {
 protected:
  void SetUp() override {
    desktop_->set_window("main", {{true, false, true, false, true}, {100, 200}, {1200, 800}});
    desktop_->set_window("widget", {{false, true, false, false, false}, {5, 5}, {56, 56}});
    desktop_->set_scale(2.0);
    // The monitors sit side by side: the second starts at x 1920, where the first ends. The second
    // is also the primary one, so returning the front of the list as primary would fail. The first
    // gives up 32 rows at the top, which leaves a work area of 1080 - 32 = 1048.
    windows_->monitors_ = {
        {"DP-1", {0, 0, 1920, 1080}, {0, 32, 1920, 1048}, 1, false},
        {std::nullopt, {1920, 0, 2560, 1440}, {1920, 0, 2560, 1440}, 2, true},
    };
  }
};

// The JSON expected for the second monitor in `SetUp`. Its missing name must appear as an explicit
// null, and its whole area is work area.
json::Value second_monitor() {
  return {{"name", nullptr},
          {"size", {{"width", 2560}, {"height", 1440}}},
          {"position", {{"x", 1920}, {"y", 0}}},
          {"workArea", {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}},
          {"scaleFactor", 2.0}};
}

TEST_F(WindowTest, QueriesAnswerForTheCallingWindow) {
  // The rows give command, calling window and expected answer. The inner position of `main` lies
  // 10 right of and 30 below its outer position (100 + 10, 200 + 30), and the outer size is larger
  // by the same amounts: 1200 + 10 = 1210 and 800 + 30 = 830. Mixing up inner and outer values
  // therefore fails.
  const std::tuple<const char*, const char*, json::Value> cases[] = {
      {"is_visible", "main", true},          {"is_visible", "widget", false},
      {"is_minimized", "widget", true},      {"is_maximized", "main", true},
      {"is_focused", "main", true},          {"is_fullscreen", "main", false},
      {"is_decorated", "main", false},       {"is_resizable", "main", true},
      {"is_maximizable", "main", true},      {"is_minimizable", "main", true},
      {"is_closable", "main", true},         {"is_always_on_top", "main", false},
      {"is_enabled", "main", true},          {"title", "main", "Mavren.AI"},
      {"title", "widget", nullptr},          {"theme", "main", "dark"},
      {"scale_factor", "main", 2.0},
      {"outer_position", "main", {{"x", 100}, {"y", 200}}},
      {"outer_position", "widget", {{"x", 5}, {"y", 5}}},
      {"inner_position", "main", {{"x", 110}, {"y", 230}}},
      {"inner_size", "main", {{"width", 1200}, {"height", 800}}},
      {"inner_size", "widget", {{"width", 56}, {"height", 56}}},
      {"outer_size", "main", {{"width", 1210}, {"height", 830}}},
      {"cursor_position", "main", {{"x", 5}, {"y", 6}}},
      {"get_all_windows", "main", {"main", "widget"}},
  };
  for (const auto& [command, window, expected] : cases) {
    // A `label` naming another window does not redirect the query.
    EXPECT_EQ(call("plugin:window|" + std::string(command), {{"label", "other"}}, window), Settlement(expected))
        << command << " from " << window;
  }
}

TEST_F(WindowTest, Monitors) {
  Settlement all = call("plugin:window|available_monitors");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["name"], "DP-1");
  EXPECT_EQ((*all)[0]["workArea"], (json::Value{{"position", {{"x", 0}, {"y", 32}}}, {"size", {{"width", 1920}, {"height", 1048}}}}));
  EXPECT_EQ((*all)[1], second_monitor());
  EXPECT_EQ(call("plugin:window|primary_monitor"), Settlement(second_monitor()));
  // Fractional coordinates are accepted: 2000.5 lies between 1920 and 1920 + 2560 = 4480, so the
  // second monitor answers.
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 2000.5}, {"y", 10}}), Settlement(second_monitor()));
  // One pixel left of both monitors there is none to name; the answer is null and not an error.
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", -1}, {"y", 10}}), Settlement(nullptr));
  // main spans 100..1310 across, so its centre is on the first monitor; moved right, on the second.
  auto current = call("plugin:window|current_monitor");
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)["name"], "DP-1");
  // At x 1500 with an outer width of 1210 the window spans 1500..2710. Its centre, 2105, is past
  // 1920 although the left edge is still on the first monitor.
  desktop_->set_window("main", {{true, false, false, false, false}, {1500, 0}, {1200, 800}});
  EXPECT_EQ(call("plugin:window|current_monitor"), Settlement(second_monitor()));
}

TEST_F(WindowTest, ActionsAreOnTheCallingWindow) {
  // `toggle_maximize` and `internal_toggle_maximize` must end in the same action. The last row
  // calls from `widget` while the arguments name `main`, which shows that the caller wins over the
  // label.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"minimize", "main", "minimize main"},
      {"unminimize", "main", "unminimize main"},
      {"toggle_maximize", "main", "toggle_maximize main"},
      {"internal_toggle_maximize", "main", "toggle_maximize main"},
      {"close", "main", "close main"},
      {"show", "main", "show main"},
      {"set_focus", "main", "focus main"},
      {"start_dragging", "widget", "drag widget"},
  };
  for (const auto& [command, window, action] : cases) {
    EXPECT_EQ(call("plugin:window|" + std::string(command), {{"label", "main"}, {"value", true}}, window),
              Settlement(nullptr));
    // Stops the test here if nothing was recorded, since `back()` on an empty vector is undefined.
    ASSERT_FALSE(windows_->actions.empty());
    EXPECT_EQ(windows_->actions.back(), action);
  }
  // One action per row, so no command acted twice or on a second window.
  EXPECT_EQ(windows_->actions.size(), std::size(cases));
}

TEST_F(WindowTest, WithoutACallingWindowNothingHappens) {
  // `std::nullopt` stands for a call that comes from no window. It must be refused with an error
  // and must not fall back to some default window.
  Settlement answer = call("plugin:window|minimize", json::Value::object(), std::nullopt);
  EXPECT_EQ(answer, Settlement(unexpected(json::Value(not_window_text()))));
  EXPECT_TRUE(windows_->actions.empty());
}

TEST_F(WindowTest, WebViewsFillTheirWindows) {
  EXPECT_EQ(call("plugin:webview|get_all_webviews"),
            Settlement(json::Value::array({{{"label", "main"}, {"windowLabel", "main"}},
                                           {{"label", "widget"}, {"windowLabel", "widget"}}})));
  // The position is relative to the window, hence 0,0 although `main` itself is at 100,200.
  EXPECT_EQ(call("plugin:webview|webview_position"), Settlement(json::Value{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(call("plugin:webview|webview_size", {}, "widget"), Settlement(json::Value{{"width", 56}, {"height", 56}}));
}

TEST_F(WindowTest, FileChooserAnswersThePathOrNull) {
  std::vector<std::string> titles;
  std::string chosen;
  // The fake chooser answers before it returns, with whatever `chosen` holds at that moment. It
  // captures locals by reference, so it must not run after this test body ends.
  ports_->choose_file = [&](std::string title, std::function<void(std::string)> on_answer) {
    titles.push_back(title);
    on_answer(chosen);
  };
  // `chosen` is still empty here, and an empty path is answered as null.
  EXPECT_EQ(call("plugin:dialog|open", {{"title", "导入音频"}}), Settlement(nullptr));
  chosen = "/home/u/会议.m4a";
  EXPECT_EQ(call("plugin:dialog|open"), Settlement("/home/u/会议.m4a"));
  // The byte 0xff cannot occur in UTF-8, so this path cannot be put into a JSON string and the
  // call is rejected.
  chosen = "/home/u/\xff.wav";
  EXPECT_EQ(call("plugin:dialog|open"), Settlement(unexpected(json::Value("path contains invalid UTF-8 characters"))));
  // The first title comes from the caller; the two calls without one get the default.
  EXPECT_EQ(titles, (std::vector<std::string>{"导入音频", "选择文件", "选择文件"}));
}

}  // namespace
}  // namespace mavren::app::testing
