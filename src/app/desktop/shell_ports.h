// The shell's ports on this desktop: the tray as a StatusNotifierItem, notifications through libnotify, the
// quit question as a GTK dialog, and the windows and exit of the GTK application; and the window events of
// the GTK shell handed to the shell's rules.
#pragma once
#include <string_view>

#include "app/shell/shell_ports.h"
#include "platform/gtk/shell.h"

namespace mavren::app {

class GtkApp;

// The tray (StatusNotifierItem) and the notifier (libnotify) alone; GTK and libnotify set up first.
std::shared_ptr<TrayPort> status_tray_port();
std::shared_ptr<Notifier> libnotify_notifier();

// Main thread, once the shell exists. The ports refer to `app`, which outlives them.
ShellPorts desktop_shell_ports(GtkApp& app);

// The application's window-event hook: the event as the shell's rules see it (positions in physical pixels).
// True keeps a window whose close was requested. Main thread.
bool on_shell_window_event(GtkApp& app, std::string_view label, const platform::gtk::WindowEvent& event);

}  // namespace mavren::app
