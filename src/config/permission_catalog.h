// The catalog of command groups and their permissions: for each group of the shell and of its plugins, the
// permissions a window can be granted (each allowing or refusing named commands of the group) and the group's
// default set. Compiled-in data, built once and only read afterwards (any thread, no lock).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavren::config {

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::ordered_json>> allowed_scope;
  std::optional<std::vector<nlohmann::ordered_json>> denied_scope;
  std::optional<std::vector<std::uint8_t>> platforms;  // unused: absent everywhere
  std::optional<std::uint64_t> version;               // unused: absent everywhere
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Identifiers of permissions of the same group, or "<group>:<set>" references to another group's set.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, ascending byte order
  std::map<std::string, PermissionSet> sets;      // sets besides the default set
  std::optional<nlohmann::ordered_json> global_scope_schema;
};

// Group name → manifest, ascending byte order ("core" before "core:app").
using PermissionCatalog = std::map<std::string, PermissionManifest>;

// The name under which this shell offers the command that reports its own version (group "core:app").
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// "allow-"/"deny-" + the command with every '_' written as '-'.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The compiled-in catalog. Cannot fail; reads nothing.
PermissionCatalog build_permission_catalog();

}  // namespace mavren::config
