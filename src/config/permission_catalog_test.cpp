#include "config/permission_catalog.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace mavren::config {
namespace {

const PermissionCatalog& catalog() {
  static const PermissionCatalog c = build_permission_catalog();
  return c;
}

std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

TEST(PermissionCatalog, CountsAndGroupOrder) {
  EXPECT_EQ(keys_of(catalog()),
            (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                      "deep-link", "dialog", "global-shortcut", "http", "log", "logto",
                                      "notification", "opener", "process", "updater", "window-state"}));
  std::size_t permissions = 0, allows = 0, denies = 0, sets = 0, memberships = 0;
  std::set<std::pair<std::string, std::string>> commands;
  std::size_t longest_identifier = 0, longest_command = 0;
  for (const auto& [group, manifest] : catalog()) {
    ASSERT_TRUE(manifest.default_set) << group;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_TRUE(manifest.sets.empty()) << group;
    EXPECT_FALSE(manifest.global_scope_schema) << group;
    sets += 1 + manifest.sets.size();
    memberships += manifest.default_set->members.size();
    for (const auto& [identifier, permission] : manifest.permissions) {
      ++permissions;
      EXPECT_EQ(identifier, permission.identifier);
      EXPECT_FALSE(permission.description || permission.denied_scope || permission.platforms || permission.version)
          << identifier;
      EXPECT_LE(permission.allowed_commands.size() + permission.denied_commands.size(), 1u) << identifier;
      allows += identifier.starts_with("allow-") && permission.allowed_commands.size() == 1;
      denies += identifier.starts_with("deny-") && permission.denied_commands.size() == 1;
      for (const auto* list : {&permission.allowed_commands, &permission.denied_commands})
        for (const auto& command : *list) {
          commands.emplace(group, command);
          longest_command = std::max(longest_command, command.size());
        }
      longest_identifier = std::max(longest_identifier, identifier.size());
    }
  }
  EXPECT_EQ(permissions, 449u);
  EXPECT_EQ(allows, 224u);
  EXPECT_EQ(denies, 224u);
  EXPECT_EQ(sets, 22u);
  EXPECT_EQ(memberships, 150u);
  EXPECT_EQ(commands.size(), 222u);
  EXPECT_EQ(longest_identifier, 35u);
  EXPECT_EQ(longest_command, 29u);
  EXPECT_TRUE(catalog().at("core:menu").permissions.contains("allow-set-as-windows-menu-for-nsapp"));
}

TEST(PermissionCatalog, PermissionsFollowTheNamingRuleInByteOrder) {
  const auto& window = catalog().at("core:window").permissions;
  const Permission& set_title = window.at("allow-set-title");
  EXPECT_EQ(set_title.allowed_commands, std::vector<std::string>{"set_title"});
  EXPECT_TRUE(set_title.denied_commands.empty());
  EXPECT_FALSE(set_title.allowed_scope);
  EXPECT_EQ(window.at("deny-set-title").denied_commands, std::vector<std::string>{"set_title"});
  EXPECT_TRUE(window.at("deny-set-title").allowed_commands.empty());
  // Ascending byte order puts every allow- before every deny-.
  auto ids = keys_of(window);
  EXPECT_EQ(ids.front(), "allow-activity-name");
  EXPECT_EQ(ids[78], "allow-unminimize");
  EXPECT_EQ(ids[79], "deny-activity-name");
  EXPECT_EQ(ids.back(), "deny-unminimize");
  EXPECT_EQ(keys_of(catalog().at("logto").permissions),
            (std::vector<std::string>{"allow-configure", "allow-get-access-token", "allow-get-id-token-claims",
                                      "allow-handle-callback", "allow-is-authenticated", "allow-sign-in",
                                      "allow-sign-out", "deny-configure", "deny-get-access-token",
                                      "deny-get-id-token-claims", "deny-handle-callback", "deny-is-authenticated",
                                      "deny-sign-in", "deny-sign-out"}));
  EXPECT_EQ(catalog().at("logto").default_set->members,
            (std::vector<std::string>{"allow-configure", "allow-sign-in", "allow-handle-callback",
                                      "allow-get-access-token", "allow-get-id-token-claims", "allow-is-authenticated",
                                      "allow-sign-out"}));
  EXPECT_EQ(catalog().at("core:app").permissions.at(allow_identifier(kShellVersionCommand)).allowed_commands,
            std::vector<std::string>{std::string(kShellVersionCommand)});
}

TEST(PermissionCatalog, TheThreeDepartures) {
  const auto& dialog = catalog().at("dialog").permissions;
  EXPECT_EQ(dialog.size(), 10u);
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.at(id).allowed_commands, std::vector<std::string>{"message"}) << id;
    EXPECT_TRUE(dialog.at(id).denied_commands.empty()) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialog.at(id).denied_commands, std::vector<std::string>{"message"}) << id;

  const auto& opener = catalog().at("opener");
  EXPECT_EQ(opener.permissions.size(), 7u);
  const Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.denied_scope);
  ASSERT_TRUE(urls.allowed_scope);
  nlohmann::ordered_json scope = *urls.allowed_scope;
  EXPECT_EQ(scope.dump(), R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_FALSE(opener.permissions.contains("deny-default-urls"));
  EXPECT_EQ(opener.default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));

  const auto& core = catalog().at("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_EQ(core.default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

TEST(PermissionCatalog, DefaultSetsHoldAPartOfEachGroup) {
  struct Case {
    const char* group;
    std::size_t members, allows;
  } cases[] = {{"core:webview", 4, 18}, {"core:window", 28, 79}, {"core:app", 8, 16}, {"deep-link", 1, 4},
               {"dialog", 3, 5},        {"opener", 3, 4},       {"global-shortcut", 0, 5}, {"core:menu", 22, 22},
               {"notification", 17, 17}, {"http", 5, 5}};
  for (const auto& c : cases) {
    const auto& manifest = catalog().at(c.group);
    std::size_t allows = 0;
    for (const auto& [id, permission] : manifest.permissions) allows += id.starts_with("allow-");
    EXPECT_EQ(manifest.default_set->members.size(), c.members) << c.group;
    EXPECT_EQ(allows, c.allows) << c.group;
    for (const auto& member : manifest.default_set->members)
      EXPECT_TRUE(manifest.permissions.contains(member)) << c.group << " " << member;
  }
  // Present but empty is not absent.
  ASSERT_TRUE(catalog().at("global-shortcut").default_set);
  EXPECT_TRUE(catalog().at("global-shortcut").default_set->members.empty());
  auto dialog_defaults = catalog().at("dialog").default_set->members;
  EXPECT_EQ(dialog_defaults, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(catalog().at("http").default_set->members,
            (std::vector<std::string>{"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                                      "allow-fetch-cancel-body"}));
}

TEST(PermissionCatalog, SharedCommandNamesStayDistinctByGroup) {
  struct Case {
    const char* command;
    std::vector<std::string> groups;
  } cases[] = {
      {"close", {"core:resources", "core:window"}},
      {"exit", {"core:app", "process"}},
      {"is_enabled", {"autostart", "core:menu", "core:window"}},
      {"register", {"deep-link", "global-shortcut"}},
      {"new", {"core:image", "core:menu", "core:tray"}},
      {"register_listener", {"core:app", "notification"}},
      {"set_icon", {"core:menu", "core:tray", "core:window"}},
      {"set_title", {"core:tray", "core:window"}},
      {"show", {"core:window", "notification"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> groups;
    for (const auto& [group, manifest] : catalog())
      if (manifest.permissions.contains(allow_identifier(c.command))) groups.push_back(group);
    EXPECT_EQ(groups, c.groups) << c.command;
  }
}

}  // namespace
}  // namespace mavren::config
