// Each plugin family adds its rows, under their full keys, to the plugin command table.
#pragma once
#include "app/frame/command.h"

namespace mavren::app {

void add_app_info_commands(CommandTable& table);      // app, process
void add_autostart_commands(CommandTable& table);     // autostart
void add_deep_link_commands(CommandTable& table);     // deep-link
void add_event_commands(CommandTable& table);         // event
void add_notification_commands(CommandTable& table);  // notification
void add_path_commands(CommandTable& table);          // path
void add_window_commands(CommandTable& table);        // window, webview, dialog

}  // namespace mavren::app
