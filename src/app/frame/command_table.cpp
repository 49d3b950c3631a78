/*
 * Gathers the rows of all areas into one table, built on the first command_table() call and
 * returned by reference from then on.
 */
#include "app/frame/command.h"
#include "app/frame/command_rows.h"

namespace mavren::app {

const CommandTable& command_table() {
  // Concurrent first calls wait here until the table is complete.
  static const CommandTable table = [] {
    CommandTable t;
    add_frame_commands(t);
    add_storage_commands(t);
    add_recording_commands(t);
    add_cloud_commands(t);
    add_ffmpeg_commands(t);
    add_media_commands(t);
    add_offline_commands(t);
    add_shell_commands(t);
    add_meeting_commands(t);
    add_updater_commands(t);
    add_shortcuts_commands(t);
    return t;
  }();
  return table;
}

}  // namespace mavren::app
