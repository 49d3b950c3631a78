// The token file's key in a real Secret Service (gnome-keyring on a private session bus), and the key file
// when the bus has no Secret Service. Each test starts its own bus and daemon and stops them by PID.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "logto/token_file.h"

namespace mavren::logto {
namespace {

namespace fs = std::filesystem;

// Starts `argv` with `env` added; its standard input gets `input` and is closed, its standard output goes to
// `out_fd` (or /dev/null). Answers the PID.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const std::string& input,
            int out_fd = -1) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves nothing behind
    if (getppid() != parent) _exit(127);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    dup2(in[0], STDIN_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(out_fd >= 0 ? out_fd : null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

std::string read_line(int fd, std::chrono::seconds within) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + within;
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char c;
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(fd, &c, 1) != 1) return "";
    line += c;
  }
  line.pop_back();
  return line;
}

bool name_has_owner(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A private session bus for this process (DBUS_SESSION_BUS_ADDRESS), with the system's service files or none.
// GLib keeps one session-bus connection per process, so each case needs a process of its own, as CTest runs them.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("logto-keyring-" + std::to_string(random()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    file_ = root_ / "app" / "auth" / "logto.json";
    unsetenv("DISPLAY");  // a keyring must never wait for a password prompt here
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }

  void TearDown() override {
    stop(keyring_);
    stop(bus_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start_bus(bool with_services) {
    std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1"};
    if (with_services) {
      argv.push_back("--session");
    } else {
      fs::path config = root_ / "bare-session.conf";
      std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
)";
      argv.push_back("--config-file=" + config.string());
    }
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    bus_ = spawn(argv, {}, "", out[1]);
    close(out[1]);
    std::string address = read_line(out[0], std::chrono::seconds(10));
    close(out[0]);
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }

  void start_keyring() {
    // A newline on standard input creates the login keyring with that password and unlocks it.
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, {}, "\n");
    ASSERT_GT(keyring_, 0);
    for (int i = 0; i < 250 && !name_has_owner("org.freedesktop.secrets"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(name_has_owner("org.freedesktop.secrets")) << "gnome-keyring did not come up";
  }

  static Tokens tokens(const std::string& id) { return Tokens{"id." + id, "refresh." + id, "access." + id, 99}; }

  fs::path root_;
  fs::path file_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(KeyringTest, KeyLivesInTheSecretService) {
  start_bus(true);
  start_keyring();

  auto protector = TokenProtector::for_token_file(file_);
  Pending pending{"http://127.0.0.1/cb", "s", "v"};
  ASSERT_TRUE(save_session(file_, tokens("a"), pending, *protector));
  EXPECT_FALSE(fs::exists(file_.parent_path() / "logto.key"));
  EXPECT_EQ(read_file(file_).find("id.a"), std::string::npos);

  auto stored = secret_service_key_store()->lookup();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->has_value());

  // A later start finds the key in the keyring.
  auto loaded = load_logto_state(file_, *TokenProtector::for_token_file(file_));
  EXPECT_EQ(loaded.tokens, tokens("a"));
  EXPECT_EQ(loaded.pending, pending);

  // With the key gone from the keyring the file cannot be read, and it is left as it is.
  const std::string bytes = read_file(file_);
  ASSERT_TRUE(secret_service_key_store()->store(std::string(43, 'A')));
  EXPECT_EQ(load_logto_state(file_, *TokenProtector::for_token_file(file_)), Persisted{});
  EXPECT_EQ(read_file(file_), bytes);
}

TEST_F(KeyringTest, BusWithoutSecretServiceUsesAKeyFile) {
  start_bus(false);

  auto started = std::chrono::steady_clock::now();
  auto protector = TokenProtector::for_token_file(file_);
  ASSERT_TRUE(save_session(file_, tokens("b"), std::nullopt, *protector));
  // An absent service answers at once; only a locked keyring could make the call wait for its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  fs::path key = file_.parent_path() / "logto.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(load_logto_state(file_, *TokenProtector::for_token_file(file_)).tokens, tokens("b"));
}

}  // namespace
}  // namespace mavren::logto
