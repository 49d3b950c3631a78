// The user-agent rule as a table, and the two commands through the application's command table.
#include "app/frame/user_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;

// No test in this binary sets the version, so the fallback is in force.
constexpr const char* kToken = "Mavren-Client/1.0.0";

// Covers empty and blank-only bases, runs of mixed separators, old product tokens at several
// positions, and near misses that must survive: another letter case, a missing slash and
// characters next to the white-space ranges.
TEST(BuildUserAgent, TokenRules) {
  struct Case {
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"", kToken},
      {" \t\r\n\v\f ", kToken},
      {"  A/1   B/2\tC/3 ", "A/1 B/2 C/3 Mavren-Client/1.0.0"},
      {"A/1 Mavren-Client/0.9 B/2", "A/1 B/2 Mavren-Client/1.0.0"},
      {"Mavren-Client/ X/1", "X/1 Mavren-Client/1.0.0"},
      {"mavren-client/2 Mavren-Client", "mavren-client/2 Mavren-Client Mavren-Client/1.0.0"},
      {"Mavren-Client/7.1-beta", kToken},
      // U+00A0, U+3000, U+0085, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F as separators.
      {"A/1\u00A0B/2\u3000C/3", "A/1 B/2 C/3 Mavren-Client/1.0.0"},
      {"A\u0085B\u1680C\u2000D\u200AE\u2028F\u2029G\u202FH\u205FI",
       "A B C D E F G H I Mavren-Client/1.0.0"},
      // Neighbours of the set are not white space: U+200B (zero-width space), U+2030, U+00A1.
      {"A\u200BB \u2030 \u00A1", "A\u200BB \u2030 \u00A1 Mavren-Client/1.0.0"},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 Mavren-Client/1.0.0"},
  };
  for (const auto& c : cases) {
    std::string got = build_user_agent(c.base);
    EXPECT_EQ(got, c.want) << "base: " << c.base;
    // The first result already ends in the product token, so the second pass must remove that
    // token and append it again without leaving an extra blank.
    EXPECT_EQ(build_user_agent(got), got) << "not idempotent for base: " << c.base;
  }
}

TEST(OsRelease, NameOfTheSystem) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The cases step down the fallbacks: a pretty name, then name with version, then name alone,
  // then "Linux". The fourth has an empty pretty name, which must be passed over, and escaped
  // quotes inside a quoted value.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=40\n", "Fedora 40"},
      {"# comment\nNAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=\"\"\nNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"", "Linux"},
      {"garbage without equals\n", "Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from_os_release(c.text), c.want) << c.text;
}

class UserAgentCommands : public ::testing::Test {
 protected:
  // Sends a command through the real table and waits for its settlement, since an asynchronous
  // command is answered from another thread.
  Settlement call(const std::string& command, json::Value args, std::optional<std::string> window = "main") {
    auto answer = app.call(command_table(), command, std::move(args), std::move(window));
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << command;
    return answer.get();
  }
  // Declared before the application, which is constructed from it and so must be destroyed first.
  Runtime runtime{{.workers = 2, .blocking_threads = 1}};
  InProcessApp app{runtime};
};

// Calls from "widget" rather than the default "main", which proves that the agent is set on the
// calling window and not on a fixed one.
TEST_F(UserAgentCommands, ConfigureSetsTheCallingWebView) {
  auto answer = call("configure_user_agent", {{"base", "Page/1\tMavren-Client/0.1  X/2"}}, "widget");
  ASSERT_TRUE(answer) << json::dump(answer.error());
  const std::string webview = "Page/1 X/2 Mavren-Client/1.0.0";
  // Position 0 means the answer starts with this text, which also fixes the order of the keys. The
  // text stops after "libcurl/" because the version that follows depends on the installed library.
  EXPECT_EQ(json::dump(*answer).find(R"({"webview":"Page/1 X/2 Mavren-Client/1.0.0","http":"libcurl/)"), 0u)
      << json::dump(*answer);
  EXPECT_EQ((*answer)["token"], kToken);
  EXPECT_EQ((*answer)["token"], build_user_agent(""));
  std::string http = (*answer)["http"];
  EXPECT_TRUE(http.ends_with(std::string(" ") + kToken)) << http;
  auto set = app.user_agents();
  // One entry only: the other window must remain untouched.
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set["widget"], webview);
}

// The limit counts bytes, not characters, and is inclusive: 4096 passes and 4097 fails.
TEST_F(UserAgentCommands, BaseLimits) {
  struct Case {
    std::string base;
    bool accepted;
  };
  std::string multi_byte = std::string(4094, 'a') + "\u00E9";  // 4096 bytes with a two-byte character
  // Tab is accepted as a separator, while line feed, carriage return and NUL are refused. The NUL
  // case gives its length, 7, because the string would otherwise end after "A/1".
  const Case cases[] = {
      {std::string(4096, 'a'), true},
      {std::string(4097, 'a'), false},
      {multi_byte, true},
      {multi_byte + "b", false},
      {"A/1\tB/2", true},
      {"A/1\nB/2", false},
      {"A/1\rB/2", false},
      {std::string("A/1\0B/2", 7), false},
  };
  for (const auto& c : cases) {
    auto answer = call("configure_user_agent", {{"base", c.base}});
    if (c.accepted) {
      EXPECT_TRUE(answer) << c.base.size();
      if (answer) {
        // Earlier accepted cases have set the same window, so comparing with this case's own
        // result shows that the newest value replaced the old one.
        EXPECT_EQ(app.user_agents()["main"], build_user_agent(c.base));
      }
    } else {
      // Stops the test here if the base was accepted, since the next line reads the error, which
      // exists only on failure.
      ASSERT_FALSE(answer) << c.base.size();
      EXPECT_EQ(json::dump(answer.error()), R"({"code":"user_agent.invalid","message":"Invalid base User-Agent"})");
    }
  }
}

TEST_F(UserAgentCommands, RefusedWebViewReportsConfigureError) {
  // A window the application does not have: the shell's action answers with its failure.
  auto answer = app.call(command_table(), Invocation{"configure_user_agent", json::Value{{"base", "A/1"}}, "ghost"});
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()["code"], "user_agent.configure");
  // The window's failure text must reach the page unchanged, under the command's own error code.
  EXPECT_EQ(got.error()["message"], "no window ghost");
  EXPECT_TRUE(app.user_agents().empty());
}

TEST_F(UserAgentCommands, ClientInfoNamesThisSystem) {
  auto answer = call("upload_client_info", json::Value::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["appVersion"], "1.0.0");
  EXPECT_EQ((*answer)["osName"], "Linux");
  std::string os = (*answer)["osVersion"];
  // The value depends on the machine running the test, so only its presence is checked.
  EXPECT_FALSE(os.empty());
  auto keys = json::dump(*answer);
  // Comparing positions in the dumped text checks the order of the keys, which lookups by name
  // would not reveal.
  EXPECT_LT(keys.find("appVersion"), keys.find("osName"));
  EXPECT_LT(keys.find("osName"), keys.find("osVersion"));
}

}  // namespace
}  // namespace mavren::app
