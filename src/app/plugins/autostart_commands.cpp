// Start with the system: the page switches the desktop's autostart entry, which starts the client hidden.
#include "app/plugins/plugin_commands.h"
#include "app/plugins/plugin_ports.h"
#include "app/plugins/plugin_rows.h"

namespace mavren::app {
namespace {

// Registers three commands that pass the page's autostart requests to the autostart port found in
// PluginPorts. Enabling and disabling share one helper, and asking reads the port directly. The
// port may be null, so each command checks it on every call and answers with the unavailable error
// for its own key.
constexpr std::string_view kEnable = "plugin:autostart|enable";
constexpr std::string_view kDisable = "plugin:autostart|disable";
constexpr std::string_view kIsEnabled = "plugin:autostart|is_enabled";

expected<void, CommandError> changed(std::string_view key, const PluginPorts& ports, bool enable) {
  if (!ports.autostart) return unexpected(unavailable_error(key));
  // A failure keeps the port's own error text as the message, under the code "autostart.io".
  auto done = enable ? ports.autostart->enable() : ports.autostart->disable();
  if (!done) return unexpected(CommandError::make("autostart.io", done.error()));
  return {};
}

}  // namespace

void add_autostart_commands(CommandTable& table) {
  table.add(sync_command(
      std::string(kEnable), [](const PluginPorts& ports) { return changed(kEnable, ports, true); },
      state<PluginPorts>("ports")));
  table.add(sync_command(
      std::string(kDisable), [](const PluginPorts& ports) { return changed(kDisable, ports, false); },
      state<PluginPorts>("ports")));
  table.add(sync_command(
      std::string(kIsEnabled),
      [](const PluginPorts& ports) -> expected<bool, CommandError> {
        // A missing port is reported as an error and not as false, so the page can tell "off" from
        // "not possible here".
        if (!ports.autostart) return unexpected(unavailable_error(kIsEnabled));
        return ports.autostart->is_enabled();
      },
      state<PluginPorts>("ports")));
}

}  // namespace mavren::app
