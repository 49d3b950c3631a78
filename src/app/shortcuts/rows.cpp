// The command-table rows of the global shortcuts.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/shortcuts/commands.h"

namespace mavren::app {

void add_shortcuts_commands(CommandTable& table) {
  table.add(sync_command("shortcuts_get", &shortcuts_get, state<store::Store>("store")));
  table.add(sync_command("shortcuts_set", &shortcuts_set, app(), state<store::Store>("store"),
                         arg<ShortcutConfig>("config")));
}

}  // namespace mavren::app
