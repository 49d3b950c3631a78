// The rows of the settings and upload-queue commands. `offline` is the signed-in user's session source (the
// offline workspace).
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/storage/commands.h"
#include "common/clock.h"
#include "store/records.h"
#include "store/store.h"

namespace mavren::app {

// Registers the settings and upload-queue commands in the given table, each row pairing a command
// name with its handler and the sources of the handler's parameters. The sources stand in the
// handler's parameter order: state<T> names a managed object, arg<T> a value of the call's
// arguments. Four of the upload rows wrap their handler in a lambda, because it also needs a
// clock, which is neither state nor argument.
void add_storage_commands(CommandTable& table) {
  using store::Store;
  table.add(sync_command("settings_set", &settings_set, state<Store>("store"), arg<std::string>("key"),
                         arg<json::Value>("value")));
  table.add(sync_command("settings_get", &settings_get, state<Store>("store"), arg<std::string>("key")));
  // The one async row, and the one whose handler receives the application as well as its state.
  table.add(async_command("upload_list", &upload_list_command, app(), state<Store>("store"),
                          state<SessionSource>("offline")));
  table.add(sync_command(
      "upload_enqueue",
      [](Store& store, const SessionSource& offline, const std::string& recording_id) {
        // The clock is fetched at each call, not once at registration.
        return upload_enqueue(store, offline, *system_clock(), recording_id);
      },
      state<Store>("store"), state<SessionSource>("offline"), arg<std::string>("recordingId")));
  table.add(sync_command(
      "upload_claim",
      [](Store& store, const SessionSource& offline, const std::string& recording_id, const std::string& session) {
        return upload_claim(store, offline, *system_clock(), recording_id, session);
      },
      state<Store>("store"), state<SessionSource>("offline"), arg<std::string>("recordingId"),
      arg<std::string>("session")));
  table.add(sync_command(
      "upload_update",
      [](Store& store, const SessionSource& offline, const std::string& recording_id, const store::UploadPatch& patch,
         const std::optional<std::string>& session) {
        // `session` is optional here, while claim and requeue take it as a plain string.
        return upload_update(store, offline, *system_clock(), recording_id, patch, session);
      },
      state<Store>("store"), state<SessionSource>("offline"), arg<std::string>("recordingId"),
      arg<store::UploadPatch>("patch"), arg<std::optional<std::string>>("session")));
  table.add(sync_command(
      "upload_requeue",
      [](Store& store, const SessionSource& offline, const std::string& recording_id, const std::string& session,
         store::UploadState expected_state, std::uint32_t attempts) {
        // The expected state and the attempt count pass through unchanged; the lambda itself
        // compares nothing.
        return upload_requeue(store, offline, *system_clock(), recording_id, session, expected_state, attempts);
      },
      state<Store>("store"), state<SessionSource>("offline"), arg<std::string>("recordingId"),
      arg<std::string>("session"), arg<store::UploadState>("expectedState"), arg<std::uint32_t>("attempts")));
}

}  // namespace mavren::app
