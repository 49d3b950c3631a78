// The rows of the shell commands built so far.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/recording/recording_state.h"
#include "app/shell/labels.h"
#include "app/shell/shell_states.h"
#include "app/shell/tray.h"

namespace mavren::app {

// `shell_set_labels`: replaces the held texts as a whole (a bad argument is refused before anything
// changes) and redraws the tray with them.
expected<void, CommandError> shell_set_labels(AppHandle& app, ShellState& shell, const Labels& labels) {
  shell.set_labels(labels);
  auto state = app.states().try_get<RecordingState>();
  refresh_tray(app, state ? state->session_state() : std::nullopt);
  return {};
}

void add_shell_commands(CommandTable& table) {
  table.add(sync_command("shell_set_labels", &shell_set_labels, app(), state<ShellState>("shell"),
                         arg<Labels>("labels")));
}

}  // namespace mavren::app
