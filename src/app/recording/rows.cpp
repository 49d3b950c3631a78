// The rows of the recording commands, the recordings library, recovery, track clean-up and the permission step.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/frame/permission.h"
#include "app/recording/commands.h"
#include "app/recording/device_commands.h"
#include "app/recording/library.h"
#include "app/recording/permission_commands.h"
#include "app/recording/recording_state.h"
#include "app/recording/recover.h"
#include "app/storage/commands.h"

namespace mavren::app {

// Binds each command name to its handler. The bindings after the handler must follow its parameter
// order, which differs between handlers: recordings_recover takes the session source before the
// app, recordings_clear_tracks takes it last. The string given to arg is the key the caller sends,
// so renaming one changes the interface to the page, while renaming a C++ parameter does not.
void add_recording_commands(CommandTable& table) {
  table.add(async_command("recording_start", &recording_start, app(), arg<audio::StartArgs>("args")));
  // Asynchronous because stopping joins the engine's writer thread and can take a while.
  table.add(async_command("recording_stop", &recording_stop, app(), arg<std::string>("id")));
  table.add(sync_command("recording_pause", &recording_pause, state<RecordingState>("state"), arg<std::string>("id")));
  table.add(sync_command("recording_resume", &recording_resume, state<RecordingState>("state"),
                         arg<std::string>("id")));
  table.add(sync_command("recording_status", &recording_status, state<RecordingState>("state")));
  // No bindings, as the handler takes no parameters; the same holds for the device list below.
  table.add(sync_command("audio_system_support", &audio_system_support));
  table.add(sync_command("audio_list_devices", &audio_list_devices));
  table.add(sync_command("permission_open_settings", &permission_open_settings,
                         arg<audio::PermissionKind>("kind")));
  table.add(async_command("permission_request", &permission_request, app(), arg<audio::PermissionKind>("kind")));
  table.add(async_command("recordings_list", &recordings_list, app(), state<store::Store>("store"),
                          state<SessionSource>("offline"), parts()));
  table.add(async_command("recordings_get", &recordings_get, app(), state<store::Store>("store"),
                          state<SessionSource>("offline"), arg<std::string>("id")));
  table.add(async_command("recordings_rename", &recordings_rename, app(), state<store::Store>("store"),
                          state<SessionSource>("offline"), arg<std::string>("id"), arg<std::string>("title")));
  // The folder is optional, unlike the id, so a call without one still reaches the handler.
  table.add(async_command("recordings_set_folder", &recordings_set_folder, app(), state<store::Store>("store"),
                          state<SessionSource>("offline"), arg<std::string>("id"),
                          arg<std::optional<std::string>>("folderId")));
  table.add(async_command("recordings_delete", &recordings_delete, state<SessionSource>("offline"), app(),
                          state<RecordingState>("state"), state<store::Store>("store"), arg<std::string>("id")));
  table.add(async_command("recordings_reveal", &recordings_reveal, app(), state<store::Store>("store"),
                          state<SessionSource>("offline"), arg<std::string>("id")));
  // Takes no RecordingState binding: the handler fetches it from the app itself, for the
  // compression hook and the unwritten ends.
  table.add(async_command("recordings_recover", &recordings_recover, state<SessionSource>("offline"), app(),
                          state<store::Store>("store"), arg<std::string>("id"), arg<bool>("save")));
  table.add(async_command("recordings_list_recovering", &recordings_list_recovering, app(),
                          state<store::Store>("store"), state<SessionSource>("offline")));
  // Here the RecordingState is bound, because the handler reads the active id from it to keep the
  // running recording's tracks.
  table.add(async_command("recordings_clear_tracks", &recordings_clear_tracks, app(),
                          state<RecordingState>("state"), state<store::Store>("store"),
                          state<SessionSource>("offline")));
}

}  // namespace mavren::app
