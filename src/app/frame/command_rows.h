// The command table's rows, one function per area, each defined beside that area's handlers
// (<area>/rows.cpp). command_table() adds them in this order.
#pragma once

namespace mavren::app {

class CommandTable;

void add_frame_commands(CommandTable& table);      // frame/rows.cpp: restart, permission status, debug mode
void add_storage_commands(CommandTable& table);    // storage/rows.cpp: settings and the upload queue
void add_recording_commands(CommandTable& table);  // recording/rows.cpp: recording, library, devices, permissions
void add_cloud_commands(CommandTable& table);      // cloud/rows.cpp: object-storage upload, audio cache, probe
void add_updater_commands(CommandTable& table);    // updater/rows.cpp: self-update status, check and install
void add_shortcuts_commands(CommandTable& table);  // shortcuts/rows.cpp: the two global shortcuts

}  // namespace mavren::app
