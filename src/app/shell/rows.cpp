// The rows of the shell commands: the texts, the main window, the widget, the toggles, the log.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/recording/recording_state.h"
#include "app/shell/labels.h"
#include "app/shell/shell_commands.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/tray.h"
#include "app/shell/window_rules.h"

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
  table.add(sync_command("shell_log", &shell_log, arg<std::string>("level"), arg<std::string>("message")));
  table.add(sync_command("shell_open_logs", &shell_open_logs, app()));
  table.add(sync_command("shell_open_note", &shell_open_note, app(), arg<std::string>("recordingId")));
  table.add(sync_command("shell_show_main", &shell_show_main, app()));
  table.add(sync_command("shell_dispatch", &shell_dispatch, app(), arg<std::string>("action")));
  table.add(sync_command("widget_set_collapsed", &widget_set_collapsed, app(), arg<bool>("collapsed")));
  table.add(sync_command("widget_set_policy", &widget_set_policy, app(), arg<Policy>("policy")));
  table.add(async_command("widget_stop", &widget_stop, app(), arg<std::string>("id")));
}

}  // namespace mavren::app
