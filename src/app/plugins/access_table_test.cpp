// Every granted plugin key reaches a row of this client: it answers with its behaviour or the clear
// "not available in this client" error, never "not found".
#include <set>
#include <string>

#include "app/plugins/plugin_fixture.h"
#include "app/signin/logto_plugin.h"
#include "config/command_access.h"

namespace mavren::app::testing {
namespace {

// Keys whose commands another part of the client registers (the page's HTTP client and the URL opener).
// Once those are merged in, this list goes and the test covers them too.
const std::set<std::string> kKeysRegisteredElsewhere = {
    "plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body", "plugin:http|fetch_read_body",
    "plugin:http|fetch_send", "plugin:opener|open_url"};

// Commands whose call would leave the test: the restart never answers and the chooser waits for the user.
const std::set<std::string> kNotCalled = {"plugin:process|restart", "plugin:dialog|open"};

class AccessTableTest : public PluginTest {};

TEST_F(AccessTableTest, EveryGrantedKeyAnswersAndNoneIsNotFound) {
  auto resolved = config::resolve_grants(config::build_permission_catalog(), config::window_grants());
  ASSERT_TRUE(resolved.has_value());
  ports_->choose_file = [](std::string, std::function<void(std::string)> on_answer) { on_answer(""); };
  int answered = 0;
  for (const auto& [key, grants] : resolved->allow_table) {
    SCOPED_TRACE(key);
    if (kKeysRegisteredElsewhere.count(key)) continue;
    if (key.starts_with("plugin:logto|")) {
      EXPECT_NE(logto_command_table().find(key), nullptr);
      continue;
    }
    ASSERT_NE(plugin_command_table().find(key), nullptr);
    if (kNotCalled.count(key)) continue;
    const std::string window = grants.front().window_patterns.front().text();
    Settlement answer = call(key, json::Value::object(), window);
    ++answered;
    if (answer) continue;
    const json::Value& error = answer.error();
    EXPECT_NE(error, json::Value(config::command_not_found_text(key)));
    if (error.is_object()) {
      // A refusal by the command itself carries a code; "not available" names the key.
      EXPECT_TRUE(error["code"].is_string());
      if (error["code"] == "plugin.unavailable") {
        EXPECT_EQ(error["message"], key + " is not available in this client");
      }
    }
  }
  EXPECT_GT(answered, 100);
}

TEST_F(AccessTableTest, KeysOutsideTheTableAreNotFound) {
  for (std::string key : {"plugin:window|Minimize", "plugin:menu|open", "plugin:window", "plugin:app|version|x"}) {
    EXPECT_EQ(call(key), Settlement(unexpected(json::Value(config::command_not_found_text(key))))) << key;
  }
}

TEST_F(AccessTableTest, FamiliesWithoutACounterpartAnswerUnavailable) {
  for (std::string key : {"plugin:menu|new", "plugin:tray|set_tooltip", "plugin:image|from_bytes",
                          "plugin:resources|close", "plugin:notification|get_active",
                          "plugin:webview|internal_toggle_devtools", "plugin:window|activity_name",
                          "plugin:app|register_listener"}) {
    EXPECT_EQ(call(key), unavailable(key)) << key;
  }
}

}  // namespace
}  // namespace mavren::app::testing
