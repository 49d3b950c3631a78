// The command table's rows, one function per area, each defined beside that area's handlers
// (<area>/rows.cpp). command_table() adds them in this order.
#pragma once

namespace mavren::app {

class CommandTable;

void add_frame_commands(CommandTable& table);      // frame/rows.cpp: restart, permission, debug, user agent
void add_storage_commands(CommandTable& table);    // storage/rows.cpp: settings and the upload queue
void add_recording_commands(CommandTable& table);  // recording/rows.cpp: recording, library, devices, permissions
void add_cloud_commands(CommandTable& table);      // cloud/rows.cpp: object-storage upload, audio cache, probe
void add_ffmpeg_commands(CommandTable& table);     // media/ffmpeg_rows.cpp: ffmpeg status, install, path, removal
void add_media_commands(CommandTable& table);      // media/rows.cpp: import, upload preparation
void add_offline_commands(CommandTable& table);    // offline/rows.cpp: workspace, replica cache, outbox, search
void add_shell_commands(CommandTable& table);      // shell/rows.cpp: the shell's texts
void add_meeting_commands(CommandTable& table);    // meeting/rows.cpp: meeting prompt, configuration, app list
void add_updater_commands(CommandTable& table);    // updater/rows.cpp: self-update status, check and install
void add_shortcuts_commands(CommandTable& table);  // shortcuts/rows.cpp: the two global shortcuts

}  // namespace mavren::app
