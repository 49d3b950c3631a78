/*
 * Checks the window listing against windows made on a private X display through a second
 * connection. One test leaves the root without a client list, so the listing has to search the
 * window tree; the other publishes a list and expects just its entries. Results are compared
 * sorted by title, since the order of windows is not under test.
 */
#include "platform/x11/x11_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/xvfb.h"

// After gtest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mavren::platform::x11 {
namespace {

using meeting::TopWindow;

// Creates windows on a connection of its own, as other programs would.
class X11WindowsTest : public ::testing::Test {
 protected:
  // The session has to start first: XOpenDisplay(nullptr), here and in the code under test, takes
  // the display from DISPLAY.
  void SetUp() override {
    auto session = test::XSession::start();
    ASSERT_TRUE(session.has_value()) << session.error();
    session_ = std::move(*session);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, so the display may be null. The X session is a
    // member and ends after this.
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // A nullopt leaves that property off the window, which is how the tests make windows that are
  // not clients.
  Window make(Window parent, std::optional<unsigned long> pid, std::optional<std::string> net_name,
              std::optional<std::string> latin1_name, bool mapped) {
    Window w = XCreateSimpleWindow(display_, parent, 0, 0, 50, 50, 0, 0, 0);
    if (pid) {
      // Xlib takes format-32 data as an array of long, so the pid is passed as an unsigned long.
      XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&*pid), 1);
    }
    if (net_name) {
      XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(net_name->data()), static_cast<int>(net_name->size()));
    }
    if (latin1_name) XStoreName(display_, w, latin1_name->c_str());
    if (mapped) XMapWindow(display_, w);
    // Waits until the server has handled the requests; otherwise they could still sit in this
    // connection's buffer when the listing reads over its own.
    XSync(display_, False);
    return w;
  }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  Window root() { return DefaultRootWindow(display_); }

  static std::vector<TopWindow> sorted(std::vector<TopWindow> windows) {
    std::sort(windows.begin(), windows.end(),
              [](const TopWindow& a, const TopWindow& b) { return a.title < b.title; });
    return windows;
  }

  std::unique_ptr<test::XSession> session_;
  Display* display_ = nullptr;
};

TEST_F(X11WindowsTest, TreeWithoutWindowManager) {
  const std::string a1022(1022, 'a');
  make(root(), 4001, "Réunion hebdo – Zoom 会议 🎥", std::nullopt, true);
  make(root(), 4002, "Hidden plan", std::nullopt, false);
  make(root(), 4003, std::nullopt, "Caf\xe9", true);  // WM_NAME only, Latin-1
  // The camera is two UTF-16 units, 1023 and 1024 of the title. The cut after 1023 splits the
  // pair, and the half left over becomes U+FFFD.
  make(root(), 4004, a1022 + "\U0001F3A5 tail", std::nullopt, true);
  make(root(), std::nullopt, "No pid, no state", std::nullopt, true);  // not a client: skipped
  // A frame without properties holding the client, as a window manager's decoration would.
  Window frame = make(root(), std::nullopt, std::nullopt, std::nullopt, true);
  make(frame, 4005, "Framed", std::nullopt, true);

  const std::vector<TopWindow> expected = {
      {4003, true, "Café"},
      {4005, true, "Framed"},
      {4002, false, "Hidden plan"},
      {4001, true, "Réunion hebdo – Zoom 会议 🎥"},
      {4004, true, a1022 + "\uFFFD"},
  };
  EXPECT_EQ(sorted(X11WindowSource().top_level_windows()), sorted(expected));
}

TEST_F(X11WindowsTest, ClientListWhenPublished) {
  Window listed = make(root(), 4101, "Listed", std::nullopt, true);
  make(root(), 4102, "Not listed", std::nullopt, true);
  Window stateful = make(root(), std::nullopt, "Minimised", std::nullopt, false);
  // This window is unmapped; the iconic state alone makes it count as visible.
  const unsigned long iconic[2] = {IconicState, None};
  XChangeProperty(display_, stateful, atom("WM_STATE"), atom("WM_STATE"), 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(iconic), 2);
  const unsigned long clients[2] = {listed, stateful};
  XChangeProperty(display_, root(), atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(clients), 2);
  XSync(display_, False);

  const std::vector<TopWindow> expected = {{4101, true, "Listed"}, {std::nullopt, true, "Minimised"}};
  EXPECT_EQ(sorted(X11WindowSource().top_level_windows()), sorted(expected));
}

}  // namespace
}  // namespace mavren::platform::x11
