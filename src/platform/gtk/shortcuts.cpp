#include "platform/gtk/shortcuts.h"

#include <keybinder.h>

#include "platform/gtk/notices.h"

namespace mavren::platform::gtk {

expected<void, std::string> KeybinderShortcuts::bind(const std::string& keystring, std::function<void()> on_press) {
  init_global_shortcuts();
  if (!global_shortcuts_available()) return unexpected(std::string("global shortcuts need an X11 display"));
  // Match the key and modifiers as pressed: in the cooked mode a combination with Shift never fires, Shift
  // having changed the key's symbol ("r" to "R").
  keybinder_set_use_cooked_accelerators(FALSE);
  if (!bind_global_shortcut(keystring, std::move(on_press))) {
    return unexpected("could not grab " + keystring + " (another program may hold it)");
  }
  bound_.push_back(keystring);
  return {};
}

void KeybinderShortcuts::unbind_all() {
  for (const auto& keystring : bound_) unbind_global_shortcut(keystring);
  bound_.clear();
}

}  // namespace mavren::platform::gtk
