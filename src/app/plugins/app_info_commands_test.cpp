// The application's identity as the page reads it, and the restart.
#include <future>

#include "app/plugins/plugin_fixture.h"

namespace mavren::app::testing {
namespace {

// Checks the identity answers against the values the fixture supplies, and that a restart reaches
// the application without settling the call.
class AppInfoTest : public PluginTest {};

TEST_F(AppInfoTest, AnswersTheIdentity) {
  // The empty optional behind bundle_type is expected as a JSON null, not as an empty string.
  const std::pair<const char*, json::Value> cases[] = {
      {"plugin:app|version", "1.0.0"},
      {"plugin:app|name", "Mavren.AI"},
      {"plugin:app|identifier", "ai.mavren.client"},
      {"plugin:app|shell_version", "2.42.5"},
      {"plugin:app|bundle_type", nullptr},
      {"plugin:app|supports_multiple_windows", true},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(call(key), Settlement(expected)) << key;
}

TEST_F(AppInfoTest, RestartRestartsAndNeverAnswers) {
  // No answer is ever set for the call, so waiting for it ends in std::future_error.
  EXPECT_THROW(call("plugin:process|restart"), std::future_error);
  EXPECT_EQ(app_.restarts(), 1);
}

}  // namespace
}  // namespace mavren::app::testing
