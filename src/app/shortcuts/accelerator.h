// Accelerator texts ("CommandOrControl+Shift+R") parsed into a combination of modifiers and one key. Pure
// functions; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mavren::app {

enum Modifier : std::uint8_t { kControl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Accelerator {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // the key's X keysym name ("r", "F5", "Page_Down", "KP_Enter")

  // The same modifiers and key, whatever aliases or letter case the texts used.
  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// Tokens separated by "+", compared without regard to case (trimmed when there are several): modifiers first,
// then exactly one key. Error: the parser's English text for the user.
expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// The combination in keybinder's form ("<Ctrl><Shift>r").
std::string keybinder_string(const Accelerator& accelerator);

}  // namespace mavren::app
