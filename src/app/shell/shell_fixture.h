// The recording control's fixture with the shell's states registered: the shell state, the saved flash and
// recording fakes of the tray, the notifier and the desktop. Tests only.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/shell_fakes.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/testing.h"

namespace mavren::app::testing {

class ShellFixture : public RecordingFixture {
 protected:
  ShellFixture() {
    app_.states().manage(shell_);
    app_.states().manage(flash_);
    app_.states().manage(std::make_shared<ShellPorts>(ShellPorts{tray_, notifier_, desktop_}));
  }

  // Starts a recording from the stored defaults, as the tray does; its id.
  std::string start() {
    shell_toggle_recording(app_, ToggleIntent::start);
    auto id = state_->active_id();
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  void set(std::string_view key, const json::Value& value) { ASSERT_TRUE(store_->set_setting(key, value)); }

  std::shared_ptr<ShellState> shell_ = std::make_shared<ShellState>();
  std::shared_ptr<SavedFlash> flash_ = std::make_shared<SavedFlash>();
  std::shared_ptr<RecordedTray> tray_ = std::make_shared<RecordedTray>();
  std::shared_ptr<RecordedNotifier> notifier_ = std::make_shared<RecordedNotifier>();
  std::shared_ptr<RecordedDesktop> desktop_ = std::make_shared<RecordedDesktop>();
};

}  // namespace mavren::app::testing
