#include "platform/gtk/single_instance.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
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
    char pattern[] = "/tmp/mavren-instance-XXXXXX";
    runtime_ = mkdtemp(pattern);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"},
                                       [&](std::vector<std::string> args, std::string) { received.push_back(args); });
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(*first);
  EXPECT_EQ(mode_of(runtime_ / "ai.mavren.test"), 0700u);

  for (const auto& args : {std::vector<std::string>{"client", "mavren://a/b?c", "中文"}, std::vector<std::string>{"client"}}) {
    // The second launch blocks until the first has taken the arguments, which needs the first's main loop.
    auto second = std::async(std::launch::async, [&]() -> std::string {
      auto handed = SingleInstance::acquire("ai.mavren.test", args, [](auto, auto) {});
      if (!handed) return handed.error();
      return *handed ? "became an instance" : "";  // the second launch must not become one
    });
    size_t before = received.size();
    while (received.size() == before) g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(second.get(), "");
    EXPECT_EQ(received.back(), args);
  }
}

TEST_F(SingleInstanceTest, AStaleSocketDoesNotBlockTheNextStart) {
  fs::create_directory(runtime_ / "ai.mavren.test");
  chmod((runtime_ / "ai.mavren.test").c_str(), 0755);
  std::ofstream(runtime_ / "ai.mavren.test" / "instance.sock") << "stale";
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"}, [](auto, auto) {});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(runtime_ / "ai.mavren.test"), 0700u);  // narrowed
}

TEST_F(SingleInstanceTest, RefusesAFolderThatIsALink) {
  fs::create_directory(runtime_ / "elsewhere");
  fs::create_directory_symlink(runtime_ / "elsewhere", runtime_ / "ai.mavren.test");
  auto first = SingleInstance::acquire("ai.mavren.test", {"client"}, [](auto, auto) {});
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().find("not a folder"), std::string::npos) << first.error();
}

TEST_F(SingleInstanceTest, ThePeerMustBeTheSameUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // A listener in a folder everybody may reach, and a client that runs as nobody.
  fs::path path = runtime_ / "open.sock";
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
      if (setuid(uid) != 0) _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 3);
    }
    int peer = accept(listener, nullptr, nullptr);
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
