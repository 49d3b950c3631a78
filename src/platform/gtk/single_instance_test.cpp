/*
 * Exercises the guard with real sockets and lock files, and with forked processes where the other
 * side must be stuck or run as another user. The fixture gives each test a runtime folder of its
 * own, so guards of different tests do not meet. The tests pump GLib's default context themselves,
 * and a guard accepts and reads launches only while that happens. A hand-over blocks its caller,
 * so a second launch that is to succeed runs on another thread while the test thread pumps.
 */
#include "platform/gtk/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>

namespace mavren::platform::gtk {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, as mkdtemp puts the final name into it.
    char pattern[] = "/tmp/mavren-instance-XXXXXX";
    runtime_ = mkdtemp(pattern);
    // folder_for reads the variable at each acquire, so it must be set before the test body runs.
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

// Permission bits only: a folder's 040700 & 07777 leaves 0700. lstat reports on a link itself, not
// on its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"},
                                       [&](std::vector<std::string> args, std::string) { received.push_back(args); });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ(mode_of(runtime_ / "ai.mavren.test"), 0700u);

  // Two launches in a row show that the guard keeps listening after the first; the non-ASCII
  // argument must come through the JSON unchanged.
  for (const auto& args : {std::vector<std::string>{"client", "mavren://a/b?c", "中文"}, std::vector<std::string>{"client"}}) {
    // The second launch blocks until the first has taken the arguments, which needs the first's main loop.
    auto second = std::async(std::launch::async, [&]() -> std::string {
      // This conflicts with the first guard even within one process, since flock ties the lock to
      // each separate open of the file.
      auto handed = SingleInstance::acquire("ai.mavren.test", args, [](auto, auto) {});
      if (!handed) return handed.error().message;
      return *handed ? "became an instance" : "";  // the second launch must not become one
    });
    // The handler runs inside g_main_context_iteration on this thread, so `received` needs no
    // lock.
    size_t before = received.size();
    while (received.size() == before) g_main_context_iteration(nullptr, TRUE);
    // By now the guard has answered and closed the connection, so the second launch can finish
    // without more pumping.
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(received.back(), args);
  }
}

TEST_F(SingleInstanceTest, AStaleSocketDoesNotBlockTheNextStart) {
  fs::create_directory(runtime_ / "ai.mavren.test");
  chmod((runtime_ / "ai.mavren.test").c_str(), 0755);
  // An ordinary file at the socket's path would make bind fail with EADDRINUSE if acquire did not
  // remove it first.
  std::ofstream(runtime_ / "ai.mavren.test" / "instance.sock") << "stale";
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"}, [](auto, auto) {});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(runtime_ / "ai.mavren.test"), 0700u);  // narrowed
}

TEST_F(SingleInstanceTest, RefusesAFolderThatIsALink) {
  // The link's target exists, so the refusal comes from the link and not from a missing folder.
  fs::create_directory(runtime_ / "elsewhere");
  fs::create_directory_symlink(runtime_ / "elsewhere", runtime_ / "ai.mavren.test");
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"}, [](auto, auto) {});
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message.find("not a folder"), std::string::npos) << first.error().message;
  EXPECT_FALSE(first.error().other_instance_runs);  // no guard: the client may run unguarded
}

// Drains what the default main context has ready.
void run_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

int connect_to(const fs::path& socket_path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(SingleInstanceTest, ALaunchThatTheRunningInstanceDoesNotTakeIsKeptOut) {
  // The first instance holds the guard in a process of its own but never runs its main loop, as when it is
  // stopped or stalls; its queue of waiting launches may be full too.
  for (bool full_queue : {false, true}) {
    SCOPED_TRACE(full_queue ? "full queue" : "stalled");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Killing a separate process frees its lock but leaves its socket file, so the second pass of
    // the loop also starts over a stale socket.
    pid_t holder = fork();
    if (holder == 0) {
      auto guard = SingleInstance::acquire("ai.mavren.test", {"client"}, [](auto, auto) {});
      char status = guard && *guard ? 'y' : 'n';
      // The byte tells the parent that the guard is listening. The child leaves by _exit, so it
      // does not run the fixture's TearDown and delete the shared folder.
      if (write(ready[1], &status, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    char status = 0;
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');
    close(ready[0]);
    close(ready[1]);
    std::vector<int> waiting;
    while (full_queue) {
      // On a full queue a non-blocking connect fails at once instead of waiting, which ends the
      // loop. The descriptor is stored before the attempt so that the failed one is closed too.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, (runtime_ / "ai.mavren.test" / "instance.sock").c_str());
      waiting.push_back(fd);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    }

    bool delivered = false;
    // Each pass lasts about the five seconds of the connect budget. When stalled, connect and send
    // succeed and the wait for the answer runs out; with a full queue, connect itself does.
    auto second = SingleInstance::acquire("ai.mavren.test", {"client", "mavren://a"},
                                          [&](auto, auto) { delivered = true; });
    // Ends the holder before the assertions, as a failed ASSERT returns and would leave it
    // running.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    for (int fd : waiting) close(fd);
    ASSERT_FALSE(second.has_value()) << "the second launch became an instance";
    EXPECT_TRUE(second.error().other_instance_runs) << second.error().message;
    // The two passes fail with different messages, "did not take the launch" and "does not
    // answer"; this is the part they share.
    EXPECT_NE(second.error().message.find("the running instance"), std::string::npos) << second.error().message;
    EXPECT_FALSE(delivered);
  }
}

TEST_F(SingleInstanceTest, AGuardThatEndsDropsTheLaunchesItIsReading) {
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"},
                                       [&](std::vector<std::string> args, std::string) { received.push_back(args); });
  ASSERT_TRUE(first.has_value() && *first);
  int launch = connect_to(runtime_ / "ai.mavren.test" / "instance.sock");
  ASSERT_GE(launch, 0);
  // Cut inside the array; joined with `rest` below it becomes {"args":["client"],"cwd":"/"}, a
  // launch that a live guard would deliver.
  const std::string part = R"({"args":["client")";
  ASSERT_EQ(write(launch, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  run_pending();  // accepted, half read

  first->reset();
  // The guard closed the connection it was reading; the rest of the launch reaches nobody.
  pollfd p{launch, POLLIN, 0};
  // No waiting needed: the destructor closed its end before reset returned.
  ASSERT_EQ(poll(&p, 1, 0), 1) << "the connection outlived the guard";
  char byte;
  // Zero is a plain end of stream. The guard had read all the bytes sent; unread ones would give a
  // connection reset instead.
  EXPECT_EQ(read(launch, &byte, 1), 0);
  const std::string rest = R"(],"cwd":"/"})";
  (void)send(launch, rest.data(), rest.size(), MSG_NOSIGNAL);
  shutdown(launch, SHUT_WR);
  run_pending();
  close(launch);
  run_pending();
  EXPECT_TRUE(received.empty());
}

TEST_F(SingleInstanceTest, ThePeerMustBeTheSameUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A listener in a folder everybody may reach, and a client that runs as nobody.
  fs::path path = runtime_ / "open.sock";
  // mkdtemp makes the folder 0700. The other user needs to pass through it, and needs write
  // permission on the socket to connect.
  chmod(runtime_.c_str(), 0755);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  chmod(path.c_str(), 0777);
  ASSERT_EQ(listen(listener, 2), 0);
  for (uid_t uid : {getuid(), uid_t{65534}}) {
    pid_t child = fork();
    if (child == 0) {
      // The user must change before connect, the moment at which the kernel records the
      // credentials. Exit codes 2 and 3 tell a failed setuid from a failed connect.
      if (setuid(uid) != 0) _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 3);
    }
    int peer = accept(listener, nullptr, nullptr);
    // The recorded credentials stay with the socket, so it does not matter if the child has
    // already ended.
    EXPECT_EQ(peer_is_same_user(peer), uid == getuid()) << "uid " << uid;
    close(peer);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(listener);
}

}  // namespace
}  // namespace mavren::platform::gtk
