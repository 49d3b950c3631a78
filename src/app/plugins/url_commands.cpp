// The page's HTTP client and URL opener, each call under the URL scope of the grants that admitted it.
#include <string>

#include "app/plugins/fetch_plugin.h"
#include "app/plugins/opener_plugin.h"
#include "app/plugins/plugin_commands.h"
#include "app/plugins/plugin_ports.h"
#include "app/plugins/plugin_rows.h"

namespace mavren::app {
namespace {

// Only the command names; add_url_commands puts the prefix in front to form the full keys.
constexpr std::string_view kHttpCommands[] = {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel",
                                              "fetch_cancel_body"};

// The group is kept as a view inside the row, so it must refer to text that outlives the table, as
// the literals passed below do.
Command url_row(std::string key, std::string_view group) {
  Command row{key, Mode::sync, {}, nullptr};
  row.start = [group](CallContext call) {
    auto ports = call.app->states().try_get<PluginPorts>();
    if (!ports || !ports->url_scope) {
      call.reject(json::write(unavailable_error(call.name)));
      return;
    }
    // Asked anew for each call, by command, window and group; a call without a window asks with an
    // empty label. It comes before the check for a handler, so a refused call gets the scope's own
    // error even where no handler exists.
    auto scope = ports->url_scope(call.name, call.window_label.value_or(""), group);
    if (!scope) {
      call.reject(json::Value(scope.error()));
    } else if (group == "http") {
      // The call is moved only into the branch that runs, which leaves it whole for the rejection.
      if (auto fetch = call.app->states().try_get<FetchState>()) fetch->invoke(std::move(call), *scope);
      else call.reject(json::write(unavailable_error(call.name)));
    } else if (ports->open_url) {
      open_url_command(std::move(call), *scope, ports->open_url);
    } else {
      call.reject(json::write(unavailable_error(call.name)));
    }
  };
  return row;
}

}  // namespace

void add_url_commands(CommandTable& table) {
  for (std::string_view command : kHttpCommands)
    table.add(url_row(std::string(kHttpCommandPrefix) + std::string(command), "http"));
  table.add(url_row(std::string(kOpenUrlCommand), "opener"));
}

}  // namespace mavren::app
