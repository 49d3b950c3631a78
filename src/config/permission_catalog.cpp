/*
 * Builds the catalog of permissions, keyed by group name, from a static table of commands. For
 * each group every command yields an allow- and a deny- permission, and the listed defaults become
 * the group's default set. Three additions follow that the table cannot express: dialog aliases, a
 * permission for the opener that carries only a scope, and the "core" group that refers to other
 * groups' default sets. The first two look up groups made by the loop, so they must run after it.
 */
#include "config/permission_catalog.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace mavren::config {
namespace {

using Names = std::initializer_list<std::string_view>;

// One group: its commands (each gets an allow- and a deny- permission) and its default set, written as the
// commands whose allow- permissions are its members, in the set's order.
struct GroupSpec {
  // Becomes the key in the catalog, so it must be unique: a second entry of the same name would
  // replace the first one whole.
  std::string_view name;
  // An initializer_list only refers to its array. The arrays live as long as kGroups because they
  // are written in place in its initialiser; a list assigned to a GroupSpec later would be left
  // dangling.
  Names commands;
  // Can be empty, as for "global-shortcut", which then gets a default set without members. An
  // entry need not be a command either: "default_urls" of the opener names the permission added
  // separately in build_permission_catalog().
  Names defaults;
};

// clang-format off
const GroupSpec kGroups[] = {
  {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
  {"core:app",
   {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "supports_multiple_windows", "version", kShellVersionCommand},
   {"version", "name", kShellVersionCommand, "identifier", "bundle_type", "register_listener", "remove_listener",
    "supports_multiple_windows"}},
  {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
  {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {"new", "from_bytes", "from_path", "rgba", "size"}},
  {"core:menu",
   {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
    "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
    "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
   {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
  {"core:path",
   {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
   {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
  {"core:resources", {"close"}, {"close"}},
  {"core:tray",
   {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
   {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
  {"core:webview",
   {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
    "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
    "webview_hide", "webview_position", "webview_show", "webview_size"},
   {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
  {"core:window",
   {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
    "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
    "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events",
    "set_max_size", "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
    "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show",
    "start_dragging", "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
   {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
    "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
    "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
    "scene_identifier", "internal_toggle_maximize"}},
  {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
  {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
  {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
  {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
   {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
  {"log", {"log"}, {"log"}},
  {"logto",
   {"configure", "get_access_token", "get_id_token_claims", "handle_callback", "is_authenticated", "sign_in",
    "sign_out"},
   {"configure", "sign_in", "handle_callback", "get_access_token", "get_id_token_claims", "is_authenticated",
    "sign_out"}},
  {"notification",
   {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
   {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
    "remove_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
    "list_channels", "delete_channel", "create_channel", "permission_state"}},
  {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir", "default_urls"}},
  {"process", {"exit", "restart"}, {"exit", "restart"}},
  {"updater", {"check", "download", "download_and_install", "install"},
   {"check", "download", "install", "download_and_install"}},
  {"window-state", {"filename", "restore_state", "save_window_state"},
   {"filename", "restore_state", "save_window_state"}},
};

// The group that gathers the core groups' default sets; it has no permissions of its own.
constexpr std::array<std::string_view, 9> kCoreDefaults = {
    "core:path:default", "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

// Schemes the opener may hand to the system's handlers when its scope-only permission is granted.
constexpr std::array<std::string_view, 4> kDefaultOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};
// clang-format on

std::string hyphenated(std::string_view command) {
  // Commands are spelled with underscores and identifiers with hyphens, so "is_enabled" gives
  // "is-enabled". The command stored in a permission keeps its underscores.
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Fills exactly one of the two command lists and leaves the other empty. The identifier is passed
// separately because it does not always derive from the command: "allow-ask" allows "message".
Permission single(std::string identifier, std::string_view command, bool allow) {
  Permission p;
  p.identifier = std::move(identifier);
  (allow ? p.allowed_commands : p.denied_commands).emplace_back(command);
  return p;
}

void add(PermissionManifest& manifest, Permission permission) {
  // The key is copied first because the next line moves the permission, and its identifier with
  // it. Adding an identifier that is already present replaces the earlier permission.
  std::string key = permission.identifier;
  manifest.permissions.insert_or_assign(std::move(key), std::move(permission));
}

// Takes full identifiers, not command names, and keeps their order. Nothing here checks that a
// member exists, so a misspelt default would go unnoticed at this point.
PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{"default", "", std::move(members)};
}

}  // namespace

// For example "open_url" gives "allow-open-url". Default sets and permissions both get their
// identifiers from here, which is what makes the members match the permission keys.
std::string allow_identifier(std::string_view command) { return "allow-" + hyphenated(command); }
// Uses the same spelling rule as the allow form, so the two identifiers of a command differ only
// in their prefix.
std::string deny_identifier(std::string_view command) { return "deny-" + hyphenated(command); }

// Builds a new catalog on each call and hands it to the caller by value; the static tables are
// only read.
PermissionCatalog build_permission_catalog() {
  PermissionCatalog catalog;
  for (const GroupSpec& group : kGroups) {
    PermissionManifest manifest;
    std::vector<std::string> members;
    // Follows the order of the defaults, which often differs from that of the commands:
    // "autostart" lists "disable" first, yet its set starts with "allow-enable".
    for (std::string_view command : group.defaults) members.push_back(allow_identifier(command));
    manifest.default_set = default_set(std::move(members));
    for (std::string_view command : group.commands) {
      // Both forms are made for every command, whether or not it is a default. "core:resources"
      // with its single command thus gets "allow-close" and "deny-close".
      add(manifest, single(allow_identifier(command), command, true));
      add(manifest, single(deny_identifier(command), command, false));
    }
    // The manifest is moved in once it is complete; later additions have to fetch it from the
    // catalog again.
    catalog.insert_or_assign(std::string(group.name), std::move(manifest));
  }

  // The dialog's ask and confirm are message boxes too.
  PermissionManifest& dialog = catalog.at("dialog");
  // Both aliases act on the command "message", so "deny-confirm" denies that command itself and
  // not just one kind of box. They stay out of the default set, whose "allow-message" already
  // covers the same command. The dialog group ends up with 10 permissions: 6 from its three
  // commands and 4 from here.
  for (std::string_view alias : {"ask", "confirm"}) {
    add(dialog, single(allow_identifier(alias), "message", true));
    add(dialog, single(deny_identifier(alias), "message", false));
  }

  // This identifier must equal what allow_identifier() makes of "default_urls", since the opener's
  // default set refers to it by that name. The permission lists no commands; it only adds a scope.
  Permission urls;
  urls.identifier = "allow-default-urls";
  // The scope starts out absent, so an empty list has to be created before the loop can append to
  // it.
  urls.allowed_scope.emplace();
  for (std::string_view url : kDefaultOpenerUrls) {
    // Each pattern becomes an object of its own with one field, such as {"url": "tel:*"}, in the
    // order of the array.
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["url"] = url;
    urls.allowed_scope->push_back(std::move(entry));
  }
  // at() throws when the group is missing, so renaming "opener" or "dialog" in the table shows up
  // at once instead of creating a group with no commands.
  add(catalog.at("opener"), std::move(urls));

  PermissionManifest core;
  // The members name whole default sets of other groups, such as "core:path:default", rather than
  // single permissions. The nine entries match the nine "core:" groups in the table; a new one
  // joins the core defaults only when it is added to kCoreDefaults as well, along with the array's
  // size.
  core.default_set = default_set({kCoreDefaults.begin(), kCoreDefaults.end()});
  catalog.insert_or_assign("core", std::move(core));
  return catalog;
}

}  // namespace mavren::config
