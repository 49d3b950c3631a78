// The rows of the meeting commands: the prompt, the configuration, the application list, the running programs.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/meeting/meeting.h"
#include "store/store.h"

namespace mavren::app {

// Fills the command table with the meeting commands, pairing each name with its handler and with
// descriptors that supply the handler's arguments in parameter order. Some handlers are bound
// directly and get their state from a descriptor. Others go through a small lambda that takes the
// app handle and looks up MeetingState when the command is called, because they need the app or
// were wrapped around that lookup.
void add_meeting_commands(CommandTable& table) {
  using store::Store;
  using meeting::MeetingConfig;
  using meeting::Overrides;
  table.add(sync_command(
      "meeting_accept", [](AppHandle& app) { meeting_accept(app, *app.state<MeetingState>()); }, app()));
  table.add(sync_command(
      "meeting_dismiss", [](AppHandle& app) { meeting_dismiss(*app.state<MeetingState>()); }, app()));
  table.add(sync_command("meeting_pending", &meeting_pending, state<MeetingState>("state")));
  table.add(sync_command("meeting_is_running", &meeting_is_running, state<MeetingState>("state")));
  table.add(sync_command(
      "meeting_set_config",
      [](AppHandle& app, Store& store, const MeetingConfig& config) {
        // The lambda's return value is the command's answer, so a refusal from meeting_set_config
        // reaches the caller.
        return meeting_set_config(app, *app.state<MeetingState>(), store, config);
      },
      app(), state<Store>("store"), arg<MeetingConfig>("config")));
  table.add(sync_command("meeting_get_config", &meeting_get_config, state<Store>("store")));
  table.add(sync_command(
      "meeting_set_apps",
      [](AppHandle& app, Store& store, const Overrides& overrides) {
        return meeting_set_apps(app, *app.state<MeetingState>(), store, overrides);
      },
      app(), state<Store>("store"), arg<Overrides>("overrides")));
  table.add(sync_command("meeting_list_apps", &meeting_list_apps, state<Store>("store")));
  // The lookup result is handed on without being dereferenced, unlike in the synchronous rows
  // above.
  table.add(async_command(
      "meeting_running_programs",
      [](AppHandle& app) { return meeting_running_programs(app, app.state<MeetingState>()); }, app()));
}

}  // namespace mavren::app
