// Desktop-shell records kept as settings or taken as command arguments, with their JSON forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace mavren::app {

// The floating widget's policy (setting "widget.policy"): show while recording unless the main window is in
// front, always while recording, or never. `auto_` is "auto" (a C++ keyword otherwise).
enum class Policy : std::uint8_t { auto_ = 0, always = 1, never = 2 };
std::string_view to_string(Policy value);

// The main window's last normal placement in physical pixels (setting "window.main.bounds").
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The widget window's top-left corner in physical pixels (setting "widget.position").
struct WidgetPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const WidgetPosition&, const WidgetPosition&) = default;
};

// The two global-shortcut accelerators (setting "shortcuts.config"). Default-constructed: the defaults.
struct ShortcutConfig {
  std::string toggle_recording = "CommandOrControl+Shift+R";
  std::string toggle_pause = "CommandOrControl+Shift+P";

  friend bool operator==(const ShortcutConfig&, const ShortcutConfig&) = default;
};

}  // namespace mavren::app

// JSON forms. Policy: exactly "auto", "always" or "never". Bounds: all four members required, or an array of
// exactly four ("struct Bounds"). WidgetPosition: {"x", "y"}, both required, or an array of two. ShortcutConfig:
// {"toggleRecording", "togglePause"}, a missing one (or a missing trailing array element) taking its default.
namespace mavren::json {
MAVREN_JSON_CODEC(app::Policy);
MAVREN_JSON_CODEC(app::Bounds);
MAVREN_JSON_CODEC(app::WidgetPosition);
MAVREN_JSON_CODEC(app::ShortcutConfig);
}  // namespace mavren::json
