// Desktop notifications from the page, through the shell's notifier. The desktop asks no permission: it is
// granted wherever a notifier exists. What the notification service cannot do from here answers unavailable.
#include <string>

#include "app/plugins/plugin_commands.h"
#include "app/plugins/plugin_rows.h"
#include "app/shell/shell_ports.h"

namespace mavren::app {
namespace {

std::string key(std::string_view command) { return "plugin:notification|" + std::string(command); }

std::string permission(const ShellPorts& ports) { return ports.notifier ? "granted" : "denied"; }

// One notification's options ({"title", "body"?, ...}); the other members have no counterpart and are ignored.
expected<std::pair<std::string, std::string>, CommandError> title_and_body(const json::Value& options) {
  auto bad = [](std::string why) { return unexpected(CommandError::make("notification.bad_options", std::move(why))); };
  if (!options.is_object()) return bad("notification options must be an object");
  auto title = options.find("title");
  if (title == options.end() || !title->is_string()) return bad("a notification needs a title");
  std::string body;
  if (auto it = options.find("body"); it != options.end() && !it->is_null()) {
    if (!it->is_string()) return bad("a notification's body must be text");
    body = it->get<std::string>();
  }
  return std::pair{title->get<std::string>(), std::move(body)};
}

expected<void, CommandError> show_all(std::string_view command, const ShellPorts& ports,
                                      const std::vector<json::Value>& list) {
  if (!ports.notifier) return unexpected(unavailable_error(key(command)));
  std::vector<std::pair<std::string, std::string>> notes;
  for (const auto& options : list) {  // all checked before any is shown
    auto note = title_and_body(options);
    if (!note) return unexpected(note.error());
    notes.push_back(std::move(*note));
  }
  for (auto& [title, body] : notes) ports.notifier->notify(std::move(title), std::move(body));
  return {};
}

}  // namespace

void add_notification_commands(CommandTable& table) {
  table.add(sync_command(key("is_permission_granted"), [](const ShellPorts& ports) { return ports.notifier != nullptr; },
                         state<ShellPorts>("shell")));
  for (std::string_view command : {"request_permission", "permission_state"})
    table.add(sync_command(key(command), &permission, state<ShellPorts>("shell")));
  table.add(sync_command(
      key("check_permissions"), [](const ShellPorts& ports) { return json::Value{{"display", permission(ports)}}; },
      state<ShellPorts>("shell")));
  for (std::string_view command : {"notify", "show"}) {
    table.add(sync_command(
        key(command),
        [command](const ShellPorts& ports, json::Value options) {
          std::vector<json::Value> one;
          one.push_back(std::move(options));
          return show_all(command, ports, one);
        },
        state<ShellPorts>("shell"), arg<json::Value>("options")));
  }
  table.add(sync_command(
      key("batch"),
      [](const ShellPorts& ports, std::vector<json::Value> list) { return show_all("batch", ports, list); },
      state<ShellPorts>("shell"), arg<std::vector<json::Value>>("notifications")));
  // The shell's notifier keeps no handle of what it showed, schedules nothing and reports no actions; the
  // channels belong to phones.
  for (std::string_view command : {"cancel", "get_active", "get_pending", "remove_active", "register_action_types",
                                   "register_listener", "remove_listener", "create_channel", "delete_channel",
                                   "list_channels"})
    table.add(unavailable_command(key(command)));
}

}  // namespace mavren::app
