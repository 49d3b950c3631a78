// Meeting detection's way into the desktop shell, as far as the shell stands: notifications are posted to
// the main loop; the toggles run on threads of their own. Tray and widget refreshes have nothing to rebuild
// yet. The notification texts are fixed until the page's labels reach the shell.
#pragma once
#include <memory>

#include "app/meeting/meeting_state.h"

namespace mavren::app {

// `app` must outlive the shell object.
std::shared_ptr<MeetingShell> desktop_meeting_shell(AppHandle& app);

// Scan contexts on the system's process list and sound server.
DetectorFactory system_meeting_detectors();

}  // namespace mavren::app
