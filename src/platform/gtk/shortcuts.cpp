#include "platform/gtk/shortcuts.h"

#include "platform/gtk/notices.h"

namespace mavren::platform::gtk {

expected<void, std::string> KeybinderShortcuts::bind(const std::string& keystring, std::function<void()> on_press) {
  init_global_shortcuts();
  if (!global_shortcuts_available()) return unexpected(std::string("global shortcuts need an X11 display"));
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
