// The global shortcuts under a private Xvfb: keys pressed with xdotool run the recording toggle, and a
// combination another X client holds is refused with the previous shortcuts restored.
#include <glib.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/desktop/shortcut_service.h"
#include "app/recording/stop.h"
#include "app/testing.h"
#include "tests/support/xvfb.h"

// Last: Xlib defines macros (None, Bool) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace mavren::app {
namespace {

class ShortcutsSystemTest : public testing::RecordingFixture {
 protected:
  // Presses `keys` with xdotool while the main loop runs, until `done` holds or `seconds` pass (a bound for a
  // state that never comes: on a loaded machine a start can take many seconds).
  bool press_until(const std::string& keys, const std::function<bool()>& done, int seconds = 60) {
    const std::string cmd = "xdotool key " + keys + " >/dev/null 2>&1";
    // The grabs must have reached the X server before the key does.
    gdk_display_sync(gdk_display_get_default());
    std::thread presser([cmd] { (void)std::system(cmd.c_str()); });
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    presser.join();
    return done();
  }
  bool recording() const { return state_->active_id().has_value(); }
};

TEST_F(ShortcutsSystemTest, KeyPressesToggleAndAGrabbedKeyIsRefused) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  app_.states().manage(desktop_shortcuts());
  // The defaults: Ctrl+Shift+R and Ctrl+Shift+P.
  ASSERT_EQ(json::dump(json::write(register_shortcuts(app_, ShortcutConfig{}))), "[]");

  ASSERT_TRUE(press_until("ctrl+shift+r", [&] { return recording(); }));
  ASSERT_TRUE(press_until("ctrl+shift+r", [&] { return !recording(); }));

  // Another X client holds Ctrl+Alt+K.
  Display* other = XOpenDisplay(session.value()->display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), True,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto answer = call("shortcuts_set", json::object({{"config", json::object({{"toggleRecording", "Ctrl+Alt+J"},
                                                                             {"togglePause", "Ctrl+Alt+K"}})}}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u) << json::dump(*answer);
  EXPECT_EQ((*answer)[0]["action"], "togglePause");
  EXPECT_EQ((*answer)[0]["accelerator"], "Ctrl+Alt+K");
  EXPECT_EQ((*answer)[0]["code"], "register_failed");
  EXPECT_FALSE((*answer)[0]["message"].get<std::string>().empty());
  EXPECT_TRUE(settings_get(*store_, "shortcuts.config")->is_null());

  // The old shortcut works again, the half-registered new one does not.
  EXPECT_FALSE(press_until("ctrl+alt+j", [&] { return recording(); }, 2));
  ASSERT_TRUE(press_until("ctrl+shift+r", [&] { return recording(); }));
  ASSERT_TRUE(press_until("ctrl+shift+r", [&] { return !recording(); }));
  XCloseDisplay(other);
}

TEST_F(ShortcutsSystemTest, AKeypadDigitIsRefusedForNeedingNumLock) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  app_.states().manage(desktop_shortcuts());

  // Enter sits on the keypad's plain level; the digit 1 only on its NumLock level.
  auto answer = call("shortcuts_set", json::object({{"config", json::object({{"toggleRecording", "Ctrl+Alt+NumpadEnter"},
                                                                             {"togglePause", "Ctrl+Alt+Num1"}})}}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u) << json::dump(*answer);
  EXPECT_EQ((*answer)[0]["action"], "togglePause");
  EXPECT_EQ((*answer)[0]["code"], "register_failed");
  const std::string message = (*answer)[0]["message"].get<std::string>();
  EXPECT_NE(message.find("NumLock"), std::string::npos) << message;
  EXPECT_EQ(message.find("another program"), std::string::npos) << message;
}

}  // namespace
}  // namespace mavren::app
