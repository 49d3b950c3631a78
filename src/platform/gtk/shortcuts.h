// The client's global shortcuts through keybinder (X11 key grabs). Main thread, after gtk_init; keybinder runs
// the handlers on the main loop at each key press.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace mavren::platform::gtk {

class KeybinderShortcuts {
 public:
  // Grabs `keystring` ("<Ctrl><Shift>r"). Error: why it could not be grabbed.
  expected<void, std::string> bind(const std::string& keystring, std::function<void()> on_press);
  // Releases every combination bound through this object.
  void unbind_all();

 private:
  std::vector<std::string> bound_;
};

}  // namespace mavren::platform::gtk
