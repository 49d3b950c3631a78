// The deep links the client was launched with, for a page that starts after they arrived.
#include "app/plugins/plugin_ports.h"
#include "app/plugins/plugin_rows.h"

namespace mavren::app {

void add_deep_link_commands(CommandTable& table) {
  // None (null) when the launch carried no address of the scheme.
  table.add(sync_command(
      "plugin:deep-link|get_current",
      [](const PluginPorts& ports) -> std::optional<std::vector<std::string>> {
        if (ports.launch_links.empty()) return std::nullopt;
        return ports.launch_links;
      },
      state<PluginPorts>("ports")));
}

}  // namespace mavren::app
