// The command-table rows of the self-update commands.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/updater/commands.h"

namespace mavren::app {

// updater_status returns its value directly and makes a sync row; the other two return awaitables,
// so they need async rows and also take the shared UpdaterState.
void add_updater_commands(CommandTable& table) {
  table.add(sync_command("updater_status", &updater_status, app()));
  table.add(async_command("updater_check", &updater_check, app(), state<UpdaterState>("state")));
  table.add(async_command("updater_install", &updater_install, app(), state<UpdaterState>("state")));
}

}  // namespace mavren::app
