// The rows of the application commands, grouped by area. Each area adds its rows here when its handlers
// exist; command_table_test.cpp lists the names still missing.
#include "app/frame/command.h"
#include "app/frame/debug.h"
#include "app/frame/permission.h"
#include "audio/permission.h"

namespace mavren::app {

namespace {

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
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    add_frame_commands(t);
    return t;
  }();
  return table;
}

}  // namespace mavren::app
