// The tray icon `main`: its menu per recording phase, its tooltip, the phase badge drawn into the icon, and
// the handlers of its clicks. The icon itself lives behind the TrayPort of the registered ShellPorts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "app/recording/hooks.h"
#include "app/shell/labels.h"
#include "app/shell/shell_ports.h"

namespace mavren::app {

class AppHandle;

// Starting, recording and paused: a recording is under way.
bool under_way(RecordingPhase phase);

// The menu for `phase`: [meeting, separator,] open, separator, toggle, pause, separator, quit. The meeting
// entry only while `pending_app` names a pending detection.
TrayMenu tray_menu(const Labels& labels, RecordingPhase phase, const std::optional<std::string>& pending_app);
std::string tray_tooltip(const Labels& labels, RecordingPhase phase);

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kBadgeRed{220, 38, 38};
inline constexpr Rgb kBadgeAmber{245, 158, 11};

// A disc of `colour` with a white ring 1.5 pixels wide over the lower right corner; an empty image stays.
void draw_phase_badge(Icon& icon, Rgb colour);
// The icon for `phase`: a copy of `plain`, badged red (starting, recording) or amber (paused).
Icon tray_icon_for(const Icon& plain, RecordingPhase phase);

// From the registered ShellState, MeetingState and ShellPorts.
TrayMenu build_tray_menu(AppHandle& app, RecordingPhase phase);
std::string tray_tooltip(AppHandle& app, RecordingPhase phase);
// Replaces menu, icon (only when there is a default icon) and tooltip. Nothing when there is no tray. Any
// thread; never fails.
void refresh_tray(AppHandle& app, RecordingPhase phase);
// Registers the tray for no phase and sets tray_ready; a failure is logged and leaves the client without
// a tray. Main thread, once, from the set-up hook.
void create_tray(AppHandle& app);

// A click on a menu entry, by its id. Main thread.
void on_tray_menu_event(AppHandle& app, const std::string& id);
// A click on the icon itself: the main window. Main thread.
void on_tray_activate(AppHandle& app);

}  // namespace mavren::app
