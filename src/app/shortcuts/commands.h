// The global shortcuts: checking and registering the two accelerators, the shortcuts_get / shortcuts_set
// commands, the start-up registration and the key-press handler.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/frame/app_handle.h"
#include "app/shell/shell_settings.h"
#include "app/shortcuts/accelerator.h"
#include "common/command_error.h"
#include "common/json.h"
#include "store/store.h"

namespace mavren::app {

// The desktop shell's global-shortcut service. Main thread.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Removes every shortcut of the client.
  virtual void unregister_all() = 0;
  // `on_press` runs on the service's thread at every press of the combination. Error: the service's text.
  virtual expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                        std::function<void()> on_press) = 0;
};

// What the shortcuts need from the shell, registered as a state object by the set-up hook.
struct ShortcutsState {
  std::shared_ptr<GlobalShortcuts> service;
  // Runs the pause toggle (true) or the recording toggle (false) on a new thread and returns at once.
  std::function<void(AppHandle&, bool pause)> spawn_toggle;
};

struct ShortcutError {
  std::string action;  // "toggleRecording" or "togglePause"
  std::string accelerator;
  std::string code;  // invalid, needs_modifier, reserved, duplicate, register_failed
  std::string message;

  friend bool operator==(const ShortcutError&, const ShortcutError&) = default;
};

// The setting "shortcuts.config", or the defaults when it is absent or unreadable.
ShortcutConfig load_shortcut_config(store::Store& store);
// Replaces the client's shortcuts by the two of `config`; the ones that could not be registered.
std::vector<ShortcutError> register_shortcuts(AppHandle& app, const ShortcutConfig& config);
// Registers the stored accelerators and logs each failure. Main thread, once the tray exists.
void init_shortcuts(AppHandle& app);
// A key press of the shortcut of action `index` (0 recording, 1 pause).
void on_shortcut(AppHandle& app, int index);

ShortcutConfig shortcuts_get(store::Store& store);
// Checks both accelerators, registers them (restoring the stored ones when that fails) and saves them. The
// errors found; empty when the new shortcuts are active and stored.
expected<std::vector<ShortcutError>, CommandError> shortcuts_set(AppHandle& app, store::Store& store,
                                                                 ShortcutConfig config);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_WRITER(app::ShortcutError);
}  // namespace mavren::json
