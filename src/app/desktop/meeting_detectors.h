// Meeting detection's scans on this system: the process list from /proc, the sound server's streams, the X
// display's windows.
#pragma once
#include <memory>

#include "app/meeting/meeting_state.h"

namespace mavren::app {

// Scan contexts on the system's process list and sound server.
DetectorFactory system_meeting_detectors();
// The top-level windows of the display named by DISPLAY.
WindowsFactory system_meeting_windows();

}  // namespace mavren::app
