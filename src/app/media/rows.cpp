// The rows of the media commands built so far: import of media files and upload preparation.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/frame/session_source.h"
#include "app/media/compress.h"
#include "app/media/import.h"
#include "store/store.h"

namespace mavren::app {

void add_media_commands(CommandTable& table) {
  table.add(async_command("media_import_file", &media_import_file, app(), state<store::Store>("store"),
                          state<MediaState>("media"), arg<std::string>("path")));
  table.add(async_command("media_prepare_upload", &media_prepare_upload, app(), state<SessionSource>("offline"),
                          state<store::Store>("store"), state<MediaState>("media"), arg<std::string>("recordingId"),
                          arg<std::optional<std::uint64_t>>("maxBytes")));
}

}  // namespace mavren::app
