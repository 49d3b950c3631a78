// The desktop shell's shared state objects, registered at start-up: the shell state (no tray yet, not
// quitting) and the updater state (no update found).
#pragma once
#include <atomic>

namespace mavren::app {

struct ShellState {
  std::atomic<bool> tray_ready{false};  // set once the tray icon exists
  std::atomic<bool> quitting{false};
};

struct UpdaterState {};

}  // namespace mavren::app
