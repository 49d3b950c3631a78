// The rows of the application commands, grouped by area. Each area adds its rows here when its handlers
// exist; command_table_test.cpp lists the names still missing.
#include "app/cloud/cloud_rows.h"
#include "app/frame/command.h"
#include "app/frame/debug.h"
#include "app/frame/permission.h"
#include "app/recording/commands.h"
#include "app/recording/library.h"
#include "app/store_commands.h"
#include "audio/permission.h"
#include "common/clock.h"
#include "store/records.h"
#include "store/store.h"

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

// Settings and the upload queue. `offline` is the signed-in user's session source (the offline workspace).
void add_store_commands(CommandTable& table) {
  using store::Store;
  table.add(sync_command("settings_set", &settings_set, state<Store>("store"), arg<std::string>("key"),
                         arg<json::Value>("value")));
  table.add(sync_command("settings_get", &settings_get, state<Store>("store"), arg<std::string>("key")));
  table.add(sync_command("upload_list", &upload_list, state<Store>("store"), state<SessionSource>("offline")));
  table.add(sync_command(
      "upload_enqueue",
      [](Store& store, const SessionSource& offline, const std::string& recording_id) {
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
        return upload_update(store, offline, *system_clock(), recording_id, patch, session);
      },
      state<Store>("store"), state<SessionSource>("offline"), arg<std::string>("recordingId"),
      arg<store::UploadPatch>("patch"), arg<std::optional<std::string>>("session")));
  table.add(sync_command(
      "upload_requeue",
      [](Store& store, const SessionSource& offline, const std::string& recording_id, const std::string& session,
         store::UploadState expected_state, std::uint32_t attempts) {
        return upload_requeue(store, offline, *system_clock(), recording_id, session, expected_state, attempts);
      },
      state<Store>("store"), state<SessionSource>("offline"), arg<std::string>("recordingId"),
      arg<std::string>("session"), arg<store::UploadState>("expectedState"), arg<std::uint32_t>("attempts")));
}

void add_recording_commands(CommandTable& table) {
  table.add(async_command("recording_start", &recording_start, app(), arg<audio::StartArgs>("args")));
  table.add(async_command("recording_stop", &recording_stop, app(), arg<std::string>("id")));
  table.add(sync_command("recording_pause", &recording_pause, state<RecordingState>("state"), arg<std::string>("id")));
  table.add(sync_command("recording_resume", &recording_resume, state<RecordingState>("state"),
                         arg<std::string>("id")));
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    add_frame_commands(t);
    add_store_commands(t);
    add_recording_commands(t);
    add_library_commands(t);
    add_cloud_commands(t);
    return t;
  }();
  return table;
}

}  // namespace mavren::app
