// The shell's ports on this desktop: the tray as a StatusNotifierItem, notifications through libnotify, the
// quit question as a GTK dialog, and the windows and exit of the GTK application.
#pragma once
#include "app/shell/shell_ports.h"

namespace mavren::app {

class GtkApp;

// The tray (StatusNotifierItem) and the notifier (libnotify) alone; GTK and libnotify set up first.
std::shared_ptr<TrayPort> status_tray_port();
std::shared_ptr<Notifier> libnotify_notifier();

// Main thread, once the shell exists. The ports refer to `app`, which outlives them.
ShellPorts desktop_shell_ports(GtkApp& app);

}  // namespace mavren::app
