// The rows of the ffmpeg commands.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/media/ffmpeg_commands.h"

namespace mavren::app {

// The sources after each function follow its parameters in order: the app, a managed state, or an
// argument of the call.
void add_ffmpeg_commands(CommandTable& table) {
  table.add(async_command("media_ffmpeg_status", &media_ffmpeg_status, app(), state<store::Store>("store"),
                          state<MediaState>("media")));
  table.add(async_command("media_ffmpeg_install", &media_ffmpeg_install, app(), state<store::Store>("store"),
                          state<MediaState>("media")));
  // Synchronous, as it only sets a flag.
  table.add(sync_command("media_ffmpeg_cancel", &media_ffmpeg_cancel, state<MediaState>("media")));
  // The optional type lets a null or missing path through, which clears the setting.
  table.add(async_command("media_ffmpeg_set_path", &media_ffmpeg_set_path, app(), state<store::Store>("store"),
                          arg<std::optional<std::string>>("path")));
  table.add(async_command("media_ffmpeg_remove", &media_ffmpeg_remove, app()));
}

}  // namespace mavren::app
