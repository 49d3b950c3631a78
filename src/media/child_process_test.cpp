/*
 * Starts small shell scripts, and one missing and one non-executable file, as real child processes
 * and checks what comes back: error codes, output, exit status and process ends. Three tests go
 * through run_captured(); the last forks a client of its own that calls ChildProcess::spawn() and
 * is then killed. Scripts write their process ids to files in a TempDir, which the tests read back
 * to see whether those processes are gone.
 */
#include "media/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "media/media_testing.h"

namespace mavren::media {
namespace {

using testing::TempDir;
using testing::write_script;

TEST(ChildProcess, StartFailuresAreTheSystemsErrors) {
  TempDir dir;
  const auto missing = run_captured(dir / "nothing-here", {}, std::chrono::seconds(5));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  testing::write_file(dir / "plain", "#!/bin/sh\necho hi\n");  // not executable
  const auto denied = run_captured(dir / "plain", {}, std::chrono::seconds(5));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), std::errc::permission_denied);
}

TEST(ChildProcess, ArgumentsStayWholeStdinIsNullAndNoDescriptorLeaks) {
  TempDir dir;
  // A descriptor that some other code opened without O_CLOEXEC.
  const int leaky = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The copy made by dup2 has no close-on-exec flag, so it would reach the script unless the start
  // closes it.
  ASSERT_EQ(::dup2(leaky, 50), 50);
  const auto script = write_script(dir / "show",
                                   "for a in \"$@\"; do echo \"[$a]\"; done\n"
                                   "readlink /proc/$$/fd/0\n"
                                   "if [ -e /proc/$$/fd/50 ]; then echo leaked; else echo clean; fi\n"
                                   "echo to-stderr >&2\nexit 3\n");
  // A shell in between would split the first argument, expand the second, run the third and drop
  // the empty one.
  const auto run = run_captured(script, {"a b", "$HOME", "; rm -rf x", ""}, std::chrono::seconds(10));
  ::close(50);
  ::close(leaky);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, "[a b]\n[$HOME]\n[; rm -rf x]\n[]\n/dev/null\nclean\n");
  EXPECT_EQ(run->err, "to-stderr\n");
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_FALSE(run->timed_out);
}

TEST(ChildProcess, TimeoutKillsTheWholeGroupAndReaps) {
  TempDir dir;
  const auto script = write_script(dir / "hang",
                                   "sleep 60 &\necho $! > '" + (dir / "grandchild").string() +
                                       "'\necho $$ > '" + (dir / "child").string() + "'\necho started\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  // The limit must leave the script time to write both pid files and its output line before the
  // kill.
  const auto run = run_captured(script, {}, std::chrono::milliseconds(1500));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->timed_out);
  EXPECT_FALSE(run->exit_code.has_value());
  EXPECT_EQ(run->out, "started\n");
  const pid_t child = std::stoi(testing::read_file(dir / "child"));
  const pid_t grandchild = std::stoi(testing::read_file(dir / "grandchild"));
  // The child was reaped by us; the grandchild was killed with it.
  EXPECT_NE(::kill(child, 0), 0);
  // The grandchild is not ours to wait for, so its end is polled, for about 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && !testing::process_gone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing::process_gone(grandchild));
}

// A client killed outright runs no clean-up of its own: its children, and what they started, must die with it.
TEST(ChildProcess, AChildAndWhatItStartedDieWithTheClient) {
  TempDir dir;
  const auto pids = dir / "pids";
  const auto script = write_script(dir / "hang", "sleep 600 &\necho \"$$ $!\" > '" + pids.string() + "'\nwait\n");
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    auto child = ChildProcess::spawn(script, {});
    if (!child) ::_exit(1);
    // The thread that called spawn() must stay alive, as its end would kill the script too early.
    for (;;) ::pause();
  }
  std::string started;
  // An exception must not leave the test here, or the forked client would stay behind running.
  try {
    started = testing::wait_for_file(pids);
  } catch (const std::runtime_error&) {
  }
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ASSERT_FALSE(started.empty());
  // stoi stops at the space: "812 813" gives 812 here and 813 from the text after the space.
  const pid_t program = std::stoi(started);
  const pid_t grandchild = std::stoi(started.substr(started.find(' ') + 1));
  for (int i = 0; i < 500 && !(testing::process_gone(program) && testing::process_gone(grandchild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(testing::process_gone(program));
  EXPECT_TRUE(testing::process_gone(grandchild));
}

}  // namespace
}  // namespace mavren::media
