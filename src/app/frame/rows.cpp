// The frame's own rows: restart, permission status, debug mode, user agent and client information.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/frame/debug.h"
#include "app/frame/permission.h"
#include "app/frame/user_agent.h"
#include "audio/permission.h"

namespace mavren::app {

// Each row joins a command name, its function and one extractor per parameter, in parameter order.
// The quoted argument names are the keys the page sends, so renaming one changes the page's
// interface.
void add_frame_commands(CommandTable& table) {
  table.add(sync_command(
      "app_restart",
      [](AppHandle& app) {
        app.restart();
        return NoAnswer{};
      },
      app()));
  table.add(sync_command(
      "permission_status", [](audio::PermissionKind kind) { return audio::permission_status_of(kind); },
      arg<audio::PermissionKind>("kind")));
  table.add(sync_command("debug_enable", &debug_enable, window(), state<DebugState>("state"),
                         arg<std::string>("code")));
  table.add(sync_command("debug_open_devtools", &debug_open_devtools, window(), state<DebugState>("state")));
  // The function is a coroutine that waits for the main loop's reply, so it is registered as
  // asynchronous, unlike the other rows here.
  table.add(async_command("configure_user_agent", &configure_user_agent, window(), arg<std::string>("base")));
  table.add(sync_command("upload_client_info", &upload_client_info, app()));
}

}  // namespace mavren::app
