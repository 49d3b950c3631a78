#include "app/desktop/shortcut_service.h"

#include <thread>

#include "app/recording/recording_state.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"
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

// Until the shell's own toggles are in: pause or resume, or start or stop, straight on RecordingState.
void spawn_recording_toggle(AppHandle& app, bool pause) {
  std::thread([&app, pause] {
    auto recording = app.state<RecordingState>();
    if (pause) {
      recording->toggle_pause();
    } else if (auto id = recording->active_id()) {
      (void)stop_recording(app, *id);
    } else {
      (void)start_recording(app, audio::StartArgs{});
    }
  }).detach();
}

}  // namespace

std::shared_ptr<ShortcutsState> desktop_shortcuts() {
  auto state = std::make_shared<ShortcutsState>();
  state->service = std::make_shared<KeybinderService>();
  state->spawn_toggle = &spawn_recording_toggle;
  return state;
}

}  // namespace mavren::app
