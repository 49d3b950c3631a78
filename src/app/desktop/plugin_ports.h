// The plugin commands' ports on this desktop: the GTK shell's windows, the XDG autostart entry and the GTK
// file chooser, with the identity and launch facts of the built application.
#pragma once
#include "app/plugins/plugin_ports.h"

namespace mavren::app {

class GtkApp;

// Main thread, once the shell exists. The ports refer to `app`, which outlives them.
PluginPorts desktop_plugin_ports(GtkApp& app);

}  // namespace mavren::app
