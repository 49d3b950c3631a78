// The desktop shell's shared state objects, registered at start-up: the shell state (no tray yet, not
// quitting), the meeting state (nothing pending, no monitor) and the updater state (no update found).
#pragma once
#include <atomic>

#include "app/updater/updater_state.h"

namespace mavren::app {

struct ShellState {
  std::atomic<bool> tray_ready{false};  // set once the tray icon exists
  std::atomic<bool> quitting{false};
};

struct MeetingState {
  std::atomic<bool> running{false};
};

}  // namespace mavren::app
