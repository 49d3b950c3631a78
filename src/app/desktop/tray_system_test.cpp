// The tray and the notifications on a private X display and session bus, with a stand-in tray host and
// notification daemon: the item registers with its menu, its toggle starts and then stops a recording (on
// the scripted engine), and a notification's text reaches the daemon.
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "app/desktop/shell_ports.h"
#include "app/shell/shell_fakes.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/tray.h"
#include "app/testing.h"
#include "platform/gtk/notices.h"
#include "platform/gtk/shell.h"
#include "tests/support/xvfb.h"

// Drives the real tray and notifier against a helper process that obeys one-line commands on its
// standard input and reports on its standard output. The helper must run beside this process's
// main loop, so every wait goes through one pump that turns the GLib loop, drains the helper's
// output and then tests a condition. The display session and toolkit are set up once for the
// suite, while each test builds its own ports and starts its own helper if it needs one.
extern char** environ;

namespace mavren::app {
namespace {

// The stand-in host, its standard input and output as pipes; killed by its PID.
class FakeHost {
 public:
  FakeHost() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child drops the parent's ends; holding the write end of its own input would keep it from
    // ever seeing end of file there.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(MAVREN_FAKE_TRAY_HOST), nullptr};
    // After a failed spawn the pid is unspecified, so it is set back to -1 for the destructor's
    // check.
    if (posix_spawn(&pid_, MAVREN_FAKE_TRAY_HOST, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // The pump reads until nothing is left; on a blocking pipe that last read would stall the main
    // loop.
    fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~FakeHost() {
    // Without this check, kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(to_);
    close(from_);
  }
  // The length counts the added newline: "title" is sent as 5 + 1 = 6 bytes.
  void send(const std::string& line) { (void)!write(to_, (line + "\n").data(), line.size() + 1); }
  // The next line starting with `prefix`, while the main loop of this process keeps turning.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return pump_until(limit, [&]() -> std::optional<std::string> {
      // Lines that don't match are dropped for good, so waits must follow the order in which the
      // host writes. An unfinished last line stays in the buffer for the next read.
      for (auto pos = buffer_.find('\n'); pos != std::string::npos; pos = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
      }
      return std::nullopt;
    });
  }
  // Returns the first truthy result of `done`, or on timeout an empty value of its type: false or
  // nullopt.
  template <class F>
  auto pump_until(std::chrono::seconds limit, F done) -> decltype(done()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      char chunk[4096];
      for (ssize_t n; (n = read(from_, chunk, sizeof chunk)) > 0;) buffer_.append(chunk, static_cast<std::size_t>(n));
      if (auto result = done()) return result;
      pollfd fd{from_, POLLIN, 0};
      // Sleeps until the host writes, but at most 10 ms, so that main-loop work is not held up for
      // longer.
      poll(&fd, 1, 10);
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

class TraySystemTest : public testing::RecordingFixture {
 protected:
  // The session comes first because the toolkit needs a display to connect to.
  static void SetUpTestSuite() {
    auto session = test::XSession::start();
    ASSERT_TRUE(session.has_value()) << session.error();
    session_ = std::move(*session);
    ASSERT_TRUE(platform::gtk::start_toolkit("mavren-test"));
    platform::gtk::init_notifications("Mavren");
  }
  static void TearDownTestSuite() { session_.reset(); }

  TraySystemTest() {
    app_.states().manage(shell_);
    app_.states().manage(std::make_shared<ShellPorts>(ShellPorts{tray_, notifier_, desktop_}));
  }

  static inline std::unique_ptr<test::XSession> session_;
  std::shared_ptr<ShellState> shell_ = std::make_shared<ShellState>();
  std::shared_ptr<TrayPort> tray_ = status_tray_port();
  std::shared_ptr<Notifier> notifier_ = libnotify_notifier();
  std::shared_ptr<testing::RecordedDesktop> desktop_ = std::make_shared<testing::RecordedDesktop>();
};

// No host is started here, so creating the tray must leave it marked as not ready.
TEST_F(TraySystemTest, WithoutAHostThereIsNoTray) {
  create_tray(app_);
  EXPECT_FALSE(shell_->tray_ready);
  EXPECT_FALSE(tray_->exists());
}

TEST_F(TraySystemTest, MenuToggleStartsAndStopsARecordingAndNotificationsArrive) {
  FakeHost host;
  ASSERT_TRUE(host.wait_line("ready"));
  create_tray(app_);
  ASSERT_TRUE(shell_->tray_ready);
  ASSERT_TRUE(host.wait_line("item "));
  host.send("labels");
  EXPECT_EQ(host.wait_line("labels "), "Open Mavren|Start recording|Pause|Quit");
  host.send("title");
  EXPECT_EQ(host.wait_line("title "), "Mavren");

  host.send("click Start recording");
  ASSERT_EQ(host.wait_line("clicked "), "Start recording");
  ASSERT_TRUE(host.pump_until(std::chrono::seconds(10), [&] { return state_->active_id(); }));
  ASSERT_TRUE(host.pump_until(std::chrono::seconds(10), [&] { return state_->session_state() == audio::SessionState::recording; }));

  // The recording's phase, as the session events hand it over, redraws the menu and the tooltip.
  refresh_tray(app_, state_->session_state());
  std::optional<std::string> labels;
  // The menu change reaches the host asynchronously, so the labels are asked for again until they
  // match. The outcome is checked below, where a failure shows the last labels seen.
  host.pump_until(std::chrono::seconds(10), [&] {
    host.send("labels");
    labels = host.wait_line("labels ");
    return labels == "Open Mavren|Stop recording|Pause|Quit";
  });
  EXPECT_EQ(labels, "Open Mavren|Stop recording|Pause|Quit");
  host.send("title");
  EXPECT_EQ(host.wait_line("title "), "Mavren \u2014 recording");

  host.send("click Stop recording");
  ASSERT_EQ(host.wait_line("clicked "), "Stop recording");
  ASSERT_TRUE(host.pump_until(std::chrono::seconds(10), [&] { return !events("recording://finished").empty(); }));
  EXPECT_EQ(state_->active_id(), std::nullopt);
  // A single engine start shows that the second click stopped the recording instead of starting
  // another.
  EXPECT_EQ(engine_->starts().size(), 1u);

  show_notification(app_, "Couldn't record", "麦克风不可用");
  EXPECT_EQ(host.wait_line("notify "), "Couldn't record|麦克风不可用");
}

TEST_F(TraySystemTest, NotificationTextsReachTheServerAsWritten) {
  FakeHost host;
  ASSERT_TRUE(host.wait_line("ready"));
  const std::string title = "<b>Zoom</b> & co";
  const std::string body = "<i>Zoom</i> & <a href=\"x\">co</a>";
  struct Case {
    const char* caps;
    std::string body_sent;  // a server that reads markup in the body gets it escaped
  };
  // The title is expected unescaped in both cases; only the body depends on the capabilities.
  const Case cases[] = {
      {"body,body-markup,actions", "&lt;i&gt;Zoom&lt;/i&gt; &amp; &lt;a href=\"x\"&gt;co&lt;/a&gt;"},
      {"body,actions", body},
  };
  for (const auto& c : cases) {
    host.send(std::string("caps ") + c.caps);
    // Waiting for the acknowledgement makes sure the new capabilities hold before the notification
    // is sent.
    ASSERT_EQ(host.wait_line("caps "), "set") << c.caps;
    show_notification(app_, title, body);
    EXPECT_EQ(host.wait_line("notify "), title + "|" + c.body_sent) << c.caps;
  }
}

TEST_F(TraySystemTest, AnEmptyIdleTooltipLeavesTheTitleEmpty) {
  FakeHost host;
  ASSERT_TRUE(host.wait_line("ready"));
  Labels labels;
  labels.tooltip_idle = "";
  shell_->set_labels(labels);
  create_tray(app_);
  ASSERT_TRUE(shell_->tray_ready);
  ASSERT_TRUE(host.wait_line("item "));
  host.send("title");
  // An empty string is an answer with nothing after the prefix; a host that never replied would
  // give nullopt and fail.
  EXPECT_EQ(host.wait_line("title "), "");
}

}  // namespace
}  // namespace mavren::app
