// The application's identity as the page asks for it, and the process restart.
#include <optional>
#include <string>

#include "app/plugins/plugin_commands.h"
#include "app/plugins/plugin_ports.h"
#include "app/plugins/plugin_rows.h"
#include "config/permission_catalog.h"

namespace mavren::app {
namespace {

std::string app_key(std::string_view command) { return "plugin:app|" + std::string(command); }

// An identity text, read from the registered ports.
template <class Field>
Command identity_row(std::string_view command, Field field) {
  return sync_command(app_key(command), [field](const PluginPorts& ports) { return ports.identity.*field; },
                      state<PluginPorts>("ports"));
}

}  // namespace

void add_app_info_commands(CommandTable& table) {
  table.add(identity_row("version", &AppIdentity::version));
  table.add(identity_row("name", &AppIdentity::name));
  table.add(identity_row("identifier", &AppIdentity::identifier));
  table.add(identity_row(config::kShellVersionCommand, &AppIdentity::shell_version));
  // The client runs as the program it was built as, not from an installer bundle it could name.
  table.add(sync_command(app_key("bundle_type"), [] { return std::optional<std::string>(); }));
  table.add(sync_command(app_key("supports_multiple_windows"), [] { return true; }));
  // The application events these listen for (a back button) never happen on this desktop.
  table.add(unavailable_command(app_key("register_listener")));
  table.add(unavailable_command(app_key("remove_listener")));

  table.add(sync_command(
      "plugin:process|restart",
      [](AppHandle& app) {
        app.restart();
        return NoAnswer{};
      },
      app()));
}

}  // namespace mavren::app
