/*
 * Gathers the plugin commands into one table and routes the page's calls to it. The table is built
 * on first use: the families' add functions put in their rows, then the keys without a counterpart
 * get rows that answer unavailable. invoke_plugin sends keys with the sign-in prefix to their own
 * handler, settles a key without a row itself and passes the rest to the table. In each case the
 * answer travels through the completion, while the returned bool is a separate signal.
 */
#include "app/plugins/plugin_commands.h"

#include <string>

#include "app/plugins/plugin_rows.h"
#include "app/signin/logto_plugin.h"
#include "config/command_access.h"

namespace mavren::app {
namespace {

// Families a page could use to build what this client draws natively. The tray and its menu follow the
// recording state and the page's labels on their own, and nothing here keeps page-made native objects, so
// none of them has a counterpart: every command answers unavailable.
constexpr std::string_view kUnavailableFamilies[][2] = {
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"}, {"menu", "set_checked"}, {"menu", "set_enabled"},
    {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_icon_with_as_template"}, {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"}, {"tray", "set_temp_dir_path"}, {"tray", "set_title"},
    {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    {"resources", "close"},
};

CommandTable make_table() {
  CommandTable table;
  add_app_info_commands(table);
  add_autostart_commands(table);
  add_deep_link_commands(table);
  add_event_commands(table);
  add_notification_commands(table);
  add_path_commands(table);
  add_window_commands(table);
  // The pair {"tray", "new"} becomes the key "plugin:tray|new".
  for (const auto& [plugin, command] : kUnavailableFamilies)
    table.add(unavailable_command(std::string(kPluginPrefix) + std::string(plugin) + "|" + std::string(command)));
  return table;
}

}  // namespace

CommandError unavailable_error(std::string_view key) {
  return CommandError::make("plugin.unavailable", std::string(key) + " is not available in this client");
}

Command unavailable_command(std::string key) {
  Command row{key, Mode::sync, {}, nullptr};
  // The lambda keeps its own copy of the key because the row outlives this call. It rejects at
  // once, without looking at arguments, window or state.
  row.start = [key](CallContext call) { call.reject(json::write(unavailable_error(key))); };
  return row;
}

const CommandTable& plugin_command_table() {
  // Initialised once, even with several threads asking, and const from then on, so references to
  // it stay valid until the program ends.
  static const CommandTable table = make_table();
  return table;
}

bool invoke_plugin(AppHandle& app, Invocation invocation, Completion done) {
  // Tested before the lookup, so a key with this prefix is never reported as not found here,
  // whatever the table holds.
  if (invocation.command.starts_with(kLogtoCommandPrefix))
    return invoke_logto_plugin(app, std::move(invocation), std::move(done));
  // The completion runs before this function returns, so a caller must be ready for its answer
  // inside the call.
  if (!plugin_command_table().find(invocation.command)) {
    done(Settlement(unexpected(json::Value(config::command_not_found_text(invocation.command)))));
    return false;
  }
  return plugin_command_table().invoke(app, std::move(invocation), std::move(done));
}

}  // namespace mavren::app
