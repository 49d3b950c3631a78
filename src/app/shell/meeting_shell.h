// Meeting detection's way into the shell: the page's texts, the stored recording defaults, notifications, the
// tray and the recording toggles with intent. Every call posts or hands off and returns at once.
#pragma once
#include <memory>

#include "app/meeting/meeting_state.h"

namespace mavren::app {

// `app` must outlive the shell object.
std::shared_ptr<MeetingShell> shell_meeting_shell(AppHandle& app);

}  // namespace mavren::app
