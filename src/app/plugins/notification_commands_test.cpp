// Notifications from the page through the shell's notifier.
#include "app/plugins/plugin_fixture.h"

namespace mavren::app::testing {
namespace {

// Adds nothing to PluginTest; the separate name only groups these tests.
class NotificationTest : public PluginTest {};

TEST_F(NotificationTest, PermissionIsGrantedWhereANotifierExists) {
  // The answers differ in shape: the first command gives a bare boolean, the next two the
  // permission word, and the last wraps that word in an object under "display".
  const std::pair<const char*, json::Value> granted[] = {
      {"plugin:notification|is_permission_granted", true},
      {"plugin:notification|request_permission", "granted"},
      {"plugin:notification|permission_state", "granted"},
      {"plugin:notification|check_permissions", {{"display", "granted"}}},
  };
  for (const auto& [key, expected] : granted) EXPECT_EQ(call(key), Settlement(expected)) << key;
  // Clearing the port after the calls above still changes the answers, because the commands look
  // at the notifier when they run, not when they are registered.
  shell_->notifier = nullptr;
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), Settlement(false));
  EXPECT_EQ(call("plugin:notification|permission_state"), Settlement("denied"));
  // The options are valid, so the refusal can only come from the absent notifier, which show_all
  // tests before it reads any options.
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "t"}}}}),
            unavailable("plugin:notification|notify"));
}

TEST_F(NotificationTest, NotifyShowAndBatchReachTheNotifier) {
  // The extra "icon" member must neither fail the call nor reach the notifier.
  EXPECT_EQ(call("plugin:notification|notify", {{"options", {{"title", "录音已保存"}, {"body", "会议 1"}, {"icon", "x"}}}}),
            Settlement(nullptr));
  EXPECT_EQ(call("plugin:notification|show", {{"options", {{"title", "only a title"}}}}), Settlement(nullptr));
  EXPECT_EQ(call("plugin:notification|batch",
                 {{"notifications", json::Value::array({{{"title", "a"}}, {{"title", "b"}, {"body", "c"}}})}}),
            Settlement(nullptr));
  using Note = std::pair<std::string, std::string>;
  // The record runs over all three calls in order, and an absent body arrives as empty text.
  EXPECT_EQ(notifier_->shown(), (std::vector<Note>{{"录音已保存", "会议 1"}, {"only a title", ""}, {"a", ""}, {"b", "c"}}));
}

TEST_F(NotificationTest, BadOptionsShowNothing) {
  const std::pair<const char*, json::Value> cases[] = {
      {"plugin:notification|notify", {{"options", {{"body", "no title"}}}}},
      {"plugin:notification|notify", {{"options", {{"title", 3}}}}},
      {"plugin:notification|notify", {{"options", {{"title", "t"}, {"body", 4}}}}},
      {"plugin:notification|notify", {{"options", "text"}}},
      // One bad member of a batch keeps the whole batch back.
      {"plugin:notification|batch", {{"notifications", json::Value::array({{{"title", "a"}}, {{"body", "b"}}})}}},
  };
  for (const auto& [key, args] : cases) {
    Settlement answer = call(key, args);
    ASSERT_FALSE(answer) << json::dump(args);
    EXPECT_EQ(answer.error()["code"], "notification.bad_options");
  }
  // In the batch case "a" is valid and comes first, so it would appear here if notes were shown
  // while still being checked.
  EXPECT_TRUE(notifier_->shown().empty());
}

}  // namespace
}  // namespace mavren::app::testing
