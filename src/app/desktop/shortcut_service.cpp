#include "app/desktop/shortcut_service.h"

#include "app/shell/toggles.h"
#include "platform/gtk/shortcuts.h"

namespace mavren::app {

namespace {

class KeybinderService final : public GlobalShortcuts {
 public:
  void unregister_all() override { keys_.unbind_all(); }
  expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                std::function<void()> on_press) override {
    return keys_.bind(keybinder_string(accelerator), std::move(on_press));
  }

 private:
  platform::gtk::KeybinderShortcuts keys_;
};

// The shortcuts toggle as the tray does: pause or resume, or start or stop, each with its intent fixed now.
void spawn_recording_toggle(AppHandle& app, bool pause) {
  spawn_shell_toggle(app, pause ? ToggleIntent::pause : recording_toggle_intent(app));
}

}  // namespace

std::shared_ptr<ShortcutsState> desktop_shortcuts() {
  auto state = std::make_shared<ShortcutsState>();
  state->service = std::make_shared<KeybinderService>();
  state->spawn_toggle = &spawn_recording_toggle;
  return state;
}

}  // namespace mavren::app
