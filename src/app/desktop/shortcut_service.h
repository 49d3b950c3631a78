// The shell's global-shortcut service over keybinder, and the toggles its shortcuts run.
#pragma once
#include <memory>

#include "app/shortcuts/commands.h"

namespace mavren::app {

// What init_shortcuts and shortcuts_set register through. Main thread.
std::shared_ptr<ShortcutsState> desktop_shortcuts();

}  // namespace mavren::app
