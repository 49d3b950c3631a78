#include "platform/gtk/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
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
    root_ = mkdtemp(pattern);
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
  std::vector<std::string> args = {"/usr/bin/mavren-client", "--hidden", "mavren://a/b", "https://x.org",
                                   "MAVREN://c", "mavrenx://d"};
  EXPECT_EQ(deep_links_in(args, "mavren"), (std::vector<std::string>{"mavren://a/b", "MAVREN://c"}));
}

TEST(DesktopEntry, QuotesTheProgramAndItsArguments) {
  EXPECT_EQ(desktop_exec_line("/opt/Mavren AI/mavren-client", {"--hidden"}),
            "\"/opt/Mavren AI/mavren-client\" \"--hidden\"");
  EXPECT_EQ(desktop_exec_line("/a$b/c\"d", {"%u"}), "\"/a\\\\$b/c\\\\\"d\" %u");
  EXPECT_EQ(desktop_exec_line("/x", {"100%"}), "\"/x\" \"100%%\"");
}

TEST_F(TempHome, AutostartEntryLaunchesHidden) {
  Autostart autostart("ai.mavren.client", "Mavren.AI", "/usr/bin/mavren-client", {"--hidden"});
  EXPECT_EQ(autostart.entry_path(), root_ / "config" / "autostart" / "ai.mavren.client.desktop");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().has_value());
  EXPECT_TRUE(autostart.is_enabled());
  std::string entry = read_file(autostart.entry_path());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/mavren-client\" \"--hidden\"\n"), std::string::npos) << entry;
  ASSERT_TRUE(autostart.disable().has_value());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().has_value());  // already gone is fine
}

TEST_F(TempHome, AutostartEntrySwitchedOffByTheSessionIsNotEnabled) {
  Autostart autostart("ai.mavren.client", "Mavren.AI", "/usr/bin/mavren-client", {"--hidden"});
  ASSERT_TRUE(autostart.enable().has_value());
  const std::string written = read_file(autostart.entry_path());
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"Hidden=true\n", false}, {"X-GNOME-Autostart-enabled=false\n", false}, {"Hidden=false\n", true}};
  for (const auto& [extra, enabled] : cases) {
    std::ofstream(autostart.entry_path(), std::ios::trunc) << written << extra;
    EXPECT_EQ(autostart.is_enabled(), enabled) << extra;
  }
  fs::remove(autostart.entry_path());
  fs::create_directory(autostart.entry_path());
  EXPECT_FALSE(autostart.is_enabled());
}

TEST_F(TempHome, SchemeHandlerEntryBecomesTheDefault) {
  auto registered = register_scheme_handler("ai.mavren.client", "Mavren.AI", "mavren", "/bin/true");
  ASSERT_TRUE(registered.has_value()) << registered.error();
  std::string entry = read_file(root_ / "data" / "applications" / "ai.mavren.client.desktop");
  EXPECT_NE(entry.find("\nExec=\"/bin/true\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/mavren;\n"), std::string::npos) << entry;
  std::string defaults = read_file(root_ / "config" / "mimeapps.list");
  EXPECT_NE(defaults.find("x-scheme-handler/mavren=ai.mavren.client.desktop"), std::string::npos) << defaults;
}

TEST_F(TempHome, WindowStatesKeepOnlyTheirFlags) {
  fs::path file = root_ / "config" / "ai.mavren.client" / ".window-state.json";
  EXPECT_TRUE(load_window_states(file).empty());
  WindowStates states{{"main", WindowFlags{true, false, false}}};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(read_file(file), R"({"main":{"maximized":true,"visible":false,"fullscreen":false}})");
  EXPECT_EQ(load_window_states(file), states);

  std::ofstream(file) << R"({"main":{"maximized":1,"fullscreen":true,"width":5},"other":7})";
  EXPECT_EQ(load_window_states(file), (WindowStates{{"main", WindowFlags{false, true, true}}}));
  std::ofstream(file) << "not json";
  EXPECT_TRUE(load_window_states(file).empty());
}

}  // namespace
}  // namespace mavren::platform::gtk
