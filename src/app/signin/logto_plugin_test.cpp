// The sign-in plugin as the page calls it: exact names, argument decoding before any command runs, and the
// {code, message} record of a failing command. The provider-facing behaviour is tested in src/logto.
#include "app/signin/logto_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "app/frame/in_process_app.h"
#include "logto/session.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;

// Refuses every open, so no test can start a real browser.
class NoBrowser final : public logto::BrowserOpener {
 public:
  expected<void, std::string> open(const std::string&) override { return unexpected(std::string("no browser")); }
};

// Runs the plugin over a real session loaded from a fresh temporary directory. The fixture keeps
// its own pointer to the state so that tests can inspect or prepare it directly.
class LogtoPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps runs at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("mavren-logto-plugin-" + std::to_string(random()));
    auto http = logto::build_logto_http_client("Mavren-Client/1.0.0");
    ASSERT_TRUE(http);
    auto protector = std::make_shared<logto::TokenProtector>(logto::key_file_store(dir_ / "a.key"),
                                                             logto::key_file_store(dir_ / "b.key"));
    // No session file exists yet at this path, so each test begins unconfigured and signed out.
    state_ = logto::load_logto_session(dir_ / "auth" / "logto.json", *http, protector, std::make_shared<NoBrowser>());
    app_.states().manage(state_);
  }
  void TearDown() override {
    // The runtime is shut down before the directory its tasks may use is removed.
    runtime_.shutdown();
    fs::remove_all(dir_);
  }

  // Blocks until the command has settled, so the cases run strictly one after another.
  Settlement call(const std::string& name, json::Value args) {
    return app_.call(logto_command_table(), name, std::move(args)).get();
  }

  fs::path dir_;
  Runtime runtime_;
  // Declared after runtime_ because it is constructed from it.
  InProcessApp app_{runtime_};
  std::shared_ptr<logto::LogtoState> state_;
};

// The rows share one session, so their order counts: the only successful configure is last.
// Argument errors and unknown names settle as plain strings, a failing command as a {code,
// message} record, and a void success as null. "Sign_in" with a capital is unknown, a blank appId
// counts as not configured, and a config given as an array is read by position.
TEST_F(LogtoPluginTest, AnswersAsThePageExpects) {
  struct Case {
    const char* name;
    const char* args;
    Settlement expected;
  } cases[] = {
      {"plugin:logto|is_authenticated", "{}", json::Value(false)},
      {"plugin:logto|Sign_in", "{}", unexpected(json::Value("Command plugin:logto|Sign_in not found"))},
      {"plugin:logto|configure", R"({"config":{"endpoint":"https://idp.example","appId":" "}})",
       unexpected(json::Value{{"code", "not_configured"}, {"message", logto::LogtoError::not_configured().message()}})},
      {"plugin:logto|configure", R"({"config":{"appId":"a"}})",
       unexpected(json::Value("invalid args `config` for command `plugin:logto|configure`: missing field `endpoint`"))},
      {"plugin:logto|get_access_token", "{}",
       unexpected(json::Value{{"code", "not_authenticated"}, {"message", logto::LogtoError::not_authenticated().message()}})},
      {"plugin:logto|get_id_token_claims", "{}",
       unexpected(json::Value{{"code", "not_authenticated"}, {"message", logto::LogtoError::not_authenticated().message()}})},
      {"plugin:logto|handle_callback", R"({"url":"mavren://callback?code=c"})",
       unexpected(json::Value{{"code", "no_session"}, {"message", logto::LogtoError::no_session().message()}})},
      {"plugin:logto|handle_callback", "{}",
       unexpected(json::Value("invalid args `url` for command `plugin:logto|handle_callback`: command "
                              "plugin:logto|handle_callback missing required key url"))},
      {"plugin:logto|sign_out", R"({"postLogoutRedirectUri":null})", json::Value(nullptr)},
      {"plugin:logto|configure", R"({"config":["https://idp.example/","app"]})", json::Value(nullptr)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, *json::parse(c.args)), c.expected) << c.name << " " << c.args;
  }
  // The last configure took effect, normalised.
  EXPECT_EQ(state_->session().config, (logto::LogtoConfig{"https://idp.example", "app", {}}));
}

// Puts the token straight into the session, which spares the test a sign-in.
TEST_F(LogtoPluginTest, ClaimsOfTheStoredIdTokenReachThePage) {
  state_->session().tokens.id_token = "h.eyJuYW1lIjoiQWRhIn0.s";  // {"name":"Ada"}
  EXPECT_EQ(call("plugin:logto|get_id_token_claims", json::Value::object()), json::Value({{"name", "Ada"}}));
  // An id token alone is enough for true here; the fresh session of the other test answers false.
  EXPECT_EQ(call("plugin:logto|is_authenticated", json::Value::object()), json::Value(true));
}

}  // namespace
}  // namespace mavren::app
