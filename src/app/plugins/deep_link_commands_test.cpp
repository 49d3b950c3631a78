// The deep links the client was launched with, as a page that starts later asks for them.
#include "app/plugins/plugin_fixture.h"

namespace mavren::app::testing {
namespace {

class DeepLinkTest : public PluginTest {};

TEST_F(DeepLinkTest, DeepLinksOfTheLaunchAreCurrent) {
  EXPECT_EQ(call("plugin:deep-link|get_current"), Settlement(nullptr));
  ports_->launch_links = {"mavren://auth/callback?code=1", "mavren://open"};
  EXPECT_EQ(call("plugin:deep-link|get_current"),
            Settlement(json::Value::array({"mavren://auth/callback?code=1", "mavren://open"})));
}

}  // namespace
}  // namespace mavren::app::testing
