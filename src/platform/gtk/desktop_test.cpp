/*
 * Checks the desktop functions against real GLib, files and processes. Tests that write files
 * derive from TempHome, which gives each a fresh folder and points both XDG variables into it;
 * functions of text alone run through tables of cases. Desktop entries are both compared as text
 * and read back through GLib's loader, which shows that the two layers of escaping undo each
 * other. The restart test runs a separate probe program and exchanges marker files with it in the
 * test's folder.
 */
#include "platform/gtk/desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

namespace mavren::platform::gtk {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mavren-desktop-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    root_ = mkdtemp(pattern);
    // Has to come before GLib first looks up its user folders, because it remembers them for the
    // rest of the process. Our own functions read the variables at each call.
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(Opener, AllowsOnlyWebMailAndTelephoneAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b#c", true}, {"http://example.com", true}, {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true}, {"tel:+4912345", true},
      {"file:///etc/passwd", false},        {"javascript:alert(1)", false}, {"mavren://open", false},
      {"ftp://example.com", false},         {"smb://host/share", false},    {"/usr/bin/xterm", false},
      {"", false},                          {"https://exa mple.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(c.url), c.allowed) << c.url;
  // The refusal comes before any launch, so the test starts no application.
  EXPECT_FALSE(open_url("file:///etc/passwd").has_value());
}

TEST(DeepLinks, DescribesSchemeHostAndPathWithoutQueryOrFragment) {
  struct Case {
    const char* url;
    std::optional<std::string> described;
  } cases[] = {
      {"mavren://auth/callback?code=secret#frag", "mavren://auth/callback"},
      {"mavren:///only/path", "mavren:///only/path"},
      {"MAVREN://Host/Path", "mavren://Host/Path"},
      {"mavren:opaque", "mavren://opaque"},
      {"not an address", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_deep_link(c.url), c.described) << c.url;
}

TEST(DeepLinks, PicksTheSchemesAddressesFromArguments) {
  // "mavrenx" shares its first six letters with the scheme and must still be left out; the
  // upper-case address counts and comes back unchanged.
  std::vector<std::string> args = {"/usr/bin/mavren-client", "--hidden", "mavren://a/b", "https://x.org",
                                   "MAVREN://c", "mavrenx://d"};
  EXPECT_EQ(deep_links_in(args, "mavren"), (std::vector<std::string>{"mavren://a/b", "MAVREN://c"}));
}

TEST(DesktopEntry, QuotesTheProgramAndItsArguments) {
  EXPECT_EQ(*desktop_exec_line("/opt/Mavren AI/mavren-client", {"--hidden"}),
            "\"/opt/Mavren AI/mavren-client\" \"--hidden\"");
  // In the file "$" is preceded by two backslashes: one from the Exec quoting, doubled by the
  // key-file escaping. The C++ literal doubles them once more, to four.
  EXPECT_EQ(*desktop_exec_line("/a$b/c\"d", {"%u"}), "\"/a\\\\$b/c\\\\\"d\" %u");
  EXPECT_EQ(*desktop_exec_line("/x", {"100%"}), "\"/x\" \"100%%\"");
}

// Both entries, written for a real program at each path, as GLib's own loader reads them: the entry loads
// and its Exec line runs exactly that program; a path that cannot be written is refused and leaves no entry.
TEST_F(TempHome, EntriesLoadInGLibForEveryProgramPathOrAreRefused) {
  // `expressible` is false for the names desktop_exec_line rejects: a percent sign, a control
  // character or bytes that are not UTF-8. The other names hold characters that are special to a
  // shell or a key file and must survive the round trip.
  struct Case {
    const char* folder;
    bool expressible;
  } cases[] = {
      {"plain", true},         {"with blanks  twice", true}, {"quote\"double", true}, {"quote'single", true},
      {"dollar$HOME", true},   {"back\\slash", true},        {"tick`x`", true},        {"会议 Réunion", true},
      {"semi;colon=eq#", true}, {"100%", false},              {"%u", false},           {"line\nbreak", false},
      {"bad\xff-utf8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path program = root_ / "bin" / c.folder / "mavren-client";
    fs::create_directories(program.parent_path());
    // A real program has to be at the path, as GLib does not load an entry whose program is
    // missing.
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    Autostart autostart("ai.mavren.client", "Mavren.AI", program, {"--hidden"});
    const fs::path handler = root_ / "data" / "applications" / "ai.mavren.client.desktop";
    auto enabled = autostart.enable();
    auto registered = register_scheme_handler("ai.mavren.client", "Mavren.AI", "mavren", program);
    if (!c.expressible) {
      ASSERT_FALSE(enabled.has_value());
      EXPECT_NE(enabled.error().find("cannot be written in a desktop entry"), std::string::npos) << enabled.error();
      ASSERT_FALSE(registered.has_value());
      // Both calls get the reason from desktop_exec_line for the same path, so the texts are
      // identical.
      EXPECT_EQ(registered.error(), enabled.error());
      // Each accepted case deletes its two entries at the end of the loop, so a file found here
      // could only come from the refused call.
      EXPECT_FALSE(fs::exists(autostart.entry_path()));
      EXPECT_FALSE(fs::exists(handler));
      continue;
    }
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    ASSERT_TRUE(registered.has_value()) << registered.error();
    for (const fs::path& entry : {autostart.entry_path(), handler}) {
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
      ASSERT_NE(info, nullptr) << read_file(entry);
      // Reading the key undoes the key-file escaping and the parse below undoes the quoting, so
      // argv[0] must equal the path byte for byte. Nothing expands field codes here, so "%u" stays
      // as written.
      gchar* exec = g_desktop_app_info_get_string(info, "Exec");
      gint argc = 0;
      gchar** argv = nullptr;
      ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
      EXPECT_EQ(std::string(argv[0]), program.native());
      EXPECT_EQ(std::string(argv[1]), entry == handler ? "%u" : "--hidden");
      g_strfreev(argv);
      g_free(exec);
      g_object_unref(info);
    }
    fs::remove(autostart.entry_path());
    fs::remove(handler);
  }
}

TEST_F(TempHome, AutostartEntryLaunchesHidden) {
  Autostart autostart("ai.mavren.client", "Mavren.AI", "/usr/bin/mavren-client", {"--hidden"});
  EXPECT_EQ(autostart.entry_path(), root_ / "config" / "autostart" / "ai.mavren.client.desktop");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_TRUE(autostart.is_enabled());
  std::string entry = read_file(autostart.entry_path());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  // The newlines on both sides make this match the complete line, not just part of it.
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/mavren-client\" \"--hidden\"\n"), std::string::npos) << entry;
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().has_value());  // already gone is fine
}

TEST_F(TempHome, AutostartEntrySwitchedOffByTheSessionIsNotEnabled) {
  Autostart autostart("ai.mavren.client", "Mavren.AI", "/usr/bin/mavren-client", {"--hidden"});
  ASSERT_TRUE(autostart.enable().has_value());
  const std::string written = read_file(autostart.entry_path());
  // Each mark is appended after the entry's own "X-GNOME-Autostart-enabled=true", so is_enabled()
  // must read on past that line. "Hidden=false" shows that the key alone does not switch the entry
  // off.
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"Hidden=true\n", false}, {"X-GNOME-Autostart-enabled=false\n", false}, {"Hidden=false\n", true}};
  for (const auto& [extra, enabled] : cases) {
    // The unnamed stream closes at the end of the statement, so the next line reads the complete
    // file.
    std::ofstream(autostart.entry_path(), std::ios::trunc) << written << extra;
    EXPECT_EQ(autostart.is_enabled(), enabled) << extra;
  }
  fs::remove(autostart.entry_path());
  // Something exists at the path but it is not a regular file, so it does not count as an entry.
  fs::create_directory(autostart.entry_path());
  EXPECT_FALSE(autostart.is_enabled());
}

TEST_F(TempHome, SchemeHandlerEntryBecomesTheDefault) {
  auto registered = register_scheme_handler("ai.mavren.client", "Mavren.AI", "mavren", "/bin/true");
  ASSERT_TRUE(registered.has_value()) << registered.error();
  std::string entry = read_file(root_ / "data" / "applications" / "ai.mavren.client.desktop");
  EXPECT_NE(entry.find("\nExec=\"/bin/true\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/mavren;\n"), std::string::npos) << entry;
  // GLib records the default handler under the config folder, apart from the entry in the data
  // folder.
  std::string defaults = read_file(root_ / "config" / "mimeapps.list");
  EXPECT_NE(defaults.find("x-scheme-handler/mavren=ai.mavren.client.desktop"), std::string::npos) << defaults;
}

TEST_F(TempHome, WindowStatesKeepOnlyTheirFlags) {
  // The folder does not exist yet: loading must give no entries, and saving has to create it.
  fs::path file = root_ / "config" / "ai.mavren.client" / ".window-state.json";
  EXPECT_TRUE(load_window_states(file).empty());
  WindowStates states{{"main", WindowFlags{true, false, false}}};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(read_file(file), R"({"main":{"maximized":true,"visible":false,"fullscreen":false}})");
  EXPECT_EQ(load_window_states(file), states);

  // The number 1 is no boolean, so maximized falls back to false; visible is absent and becomes
  // true; fullscreen is taken. "width" is ignored and "other" is dropped because 7 is not an
  // object.
  std::ofstream(file) << R"({"main":{"maximized":1,"fullscreen":true,"width":5},"other":7})";
  EXPECT_EQ(load_window_states(file), (WindowStates{{"main", WindowFlags{false, true, true}}}));
  std::ofstream(file) << "not json";
  EXPECT_TRUE(load_window_states(file).empty());
}

// An update replaces the program file while the old program runs; the restart must run the new one.
TEST_F(TempHome, RestartRunsTheProgramInstalledAtItsPathNow) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "probe";
  fs::copy_file(MAVREN_RESTART_PROBE, program);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child only runs the probe. If that fails, _exit ends it without running the exit handlers
  // copied from the test process.
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), root_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The probe must be running before its file is replaced. The time limit keeps a probe that never
  // starts from hanging the test.
  while (!fs::exists(root_ / "started") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(root_ / "started"));

  // The installer's way: the new file written beside the old one and renamed over it.
  const fs::path fresh = bin / "probe.new";
  // The replacement is a script that writes its arguments to "new-ran" in the folder it gets as
  // its first one, so its output shows both that it ran and what it was given.
  std::ofstream(fresh) << "#!/bin/sh\necho \"$@\" > \"$1/new-ran\"\n";
  fs::permissions(fresh, fs::perms::owner_all);
  // The rename puts a new file at the path while the running process keeps the old one; Linux
  // refuses to open a running program's file for writing.
  fs::rename(fresh, program);
  // Written only after the rename, so a probe that waits for it restarts with the new file in
  // place.
  std::ofstream(root_ / "go") << "go\n";

  int status = 0;
  // execv keeps the process id, so this waits through the restart and the status is that of the
  // program that ran last.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The first argument, the program name, does not appear: for a script the kernel puts the
  // script's path in its place.
  EXPECT_EQ(read_file(root_ / "new-ran"), root_.native() + " again\n");
  EXPECT_FALSE(fs::exists(root_ / "old-again"));
  EXPECT_FALSE(fs::exists(root_ / "failed")) << read_file(root_ / "failed");
}

}  // namespace
}  // namespace mavren::platform::gtk
