// Start with the system, switched by the page; the entry itself is tested with the desktop's files.
#include "app/plugins/plugin_fixture.h"

namespace mavren::app::testing {
namespace {

class AutostartTest : public PluginTest {};

TEST_F(AutostartTest, EnableDisableAndAsk) {
  EXPECT_EQ(call("plugin:autostart|is_enabled"), Settlement(false));
  // A command without a result settles as null, so success is told apart from an error only by the
  // kind of settlement.
  EXPECT_EQ(call("plugin:autostart|enable"), Settlement(nullptr));
  EXPECT_TRUE(autostart_->enabled);
  EXPECT_EQ(call("plugin:autostart|is_enabled"), Settlement(true));
  EXPECT_EQ(call("plugin:autostart|disable"), Settlement(nullptr));
  EXPECT_EQ(call("plugin:autostart|is_enabled"), Settlement(false));
}

TEST_F(AutostartTest, AFailedWriteIsACommandError) {
  autostart_->refuse = true;
  EXPECT_EQ(call("plugin:autostart|enable"),
            Settlement(unexpected(json::Value{{"code", "autostart.io"}, {"message", "read-only file system"}})));
  // The refused write must leave the entry as it was.
  EXPECT_FALSE(autostart_->enabled);
}

TEST_F(AutostartTest, WithoutTheEntryEveryCommandIsUnavailable) {
  // The ports are read at call time, so clearing the pointer here reaches commands that are
  // already registered.
  ports_->autostart = nullptr;
  for (std::string key : {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"})
    EXPECT_EQ(call(key), unavailable(key)) << key;
}

}  // namespace
}  // namespace mavren::app::testing
