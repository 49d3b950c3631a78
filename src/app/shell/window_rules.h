// The main window's desktop behaviour and the floating widget: closing `main` hides the client to the tray,
// its last normal placement survives restarts, and the widget window `widget` appears while a recording runs
// (as its policy says), while a meeting prompt is pending and for a short flash after the shell saved a
// recording. Every window call goes through the registered DesktopPort; no operation here reports an error.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/recording/hooks.h"
#include "app/shell/shell_ports.h"
#include "app/shell/shell_settings.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;

inline constexpr std::int32_t kPlacementMargin = 24;  // physical pixels from a monitor's edge
inline constexpr PixelSize kWidgetCollapsed{56, 56};  // logical
inline constexpr PixelSize kWidgetExpanded{360, 64};  // logical
inline constexpr std::uint32_t kMinSavedWidth = 400;
inline constexpr std::uint32_t kMinSavedHeight = 300;
inline constexpr auto kWidgetSavedTimer = std::chrono::milliseconds(3550);
// How long the widget must rest after a move before it is kept reachable: a drag moves it many times.
inline constexpr auto kWidgetMoveSettle = std::chrono::milliseconds(400);

// ---- placement ----

// Where a window of size (w, h) whose top-left corner is wanted at `corner` goes: unchanged when some monitor
// holds the whole window; else pushed inside the first monitor that holds the corner (its left and top edges
// winning when the window is larger); else `fallback`. No monitors: `corner` unchanged. 32-bit arithmetic,
// saturating.
PixelPoint fit_window(PixelPoint corner, std::int32_t w, std::int32_t h, std::span<const MonitorRect> rects,
                      PixelPoint fallback);
// The margin's distance from the bottom-right corner of the first monitor; (24, 24) when there is none.
PixelPoint default_corner(std::int32_t w, std::int32_t h, std::span<const MonitorRect> rects);
// Where and how large the main window with the stored `bounds` opens within the monitors' work areas `areas`:
// the size clamped to the work area holding the stored corner (else the first one), then the corner fitted as
// fit_window does, the default corner of the first area (kept inside it) standing in when no area
// holds it. No areas: unchanged.
Bounds fit_main_bounds(const Bounds& bounds, std::span<const MonitorRect> areas);
// A logical length times the scale factor, truncated toward zero and saturated to 32 bits (NaN: 0).
std::int32_t scaled_length(std::uint32_t logical, double scale);
// Where a new widget of physical size (w, h) is placed, given the stored position (if any).
PixelPoint widget_placement(std::optional<WidgetPosition> stored, std::int32_t w, std::int32_t h,
                            std::span<const MonitorRect> rects);

// Where the widget at `corner`, of physical size (w, h), goes after the user moved it, so that its right end,
// `keep` pixels wide (where its stop button is; the whole bubble when collapsed), stays on a monitor's work
// area: unchanged when it is; else that end is pulled inside the area nearest to it. No areas: unchanged.
PixelPoint keep_widget_reachable(PixelPoint corner, std::int32_t w, std::int32_t h, std::int32_t keep,
                                 std::span<const MonitorRect> areas);
// Where the widget last at `corner` comes back when shown again: unchanged when some area holds it whole; else
// inside the area nearest to it, kPlacementMargin from each edge it crossed. No areas: unchanged.
PixelPoint widget_return_position(PixelPoint corner, std::int32_t w, std::int32_t h,
                                  std::span<const MonitorRect> areas);

// ---- the main window ----

// The window events the shell acts on.
enum class WindowEventKind : std::uint8_t { moved, resized, close_requested, focused, blurred };

// The one handler of window events: saves the main window's bounds, runs the close flow, saves the widget's
// position and refreshes the widget on focus changes of `main`. Answers true when a close must be prevented.
// UI thread.
bool on_window_event(AppHandle& app, std::string_view label, WindowEventKind kind, PixelPoint position = {});

// Writes the main window's outer position and inner size to "window.main.bounds" when it is visible, not
// minimized, maximized nor full screen, and at least 400 x 300. UI thread.
void save_main_bounds(AppHandle& app);
// Sizes and places `main` from "window.main.bounds", fitted to the monitors' work areas. UI thread, once at start.
void restore_main_bounds(AppHandle& app);
// Shows, unminimizes and focuses `main` (on the UI thread), then refreshes the widget. Any thread.
void show_main_window(AppHandle& app);
// Any thread; false without a desktop.
bool main_window_in_front(AppHandle& app);
// "app.close-to-tray", true when absent or unreadable.
bool load_close_to_tray(store::Store& store);
// The notice that the client went on in the tray, the first time only. Any thread.
void notify_hidden_once(AppHandle& app);

// ---- the widget ----

// Whether the widget is shown for the recording `phase` (none: no recording under way).
bool widget_shown(RecordingPhase phase, Policy policy, bool main_in_front, bool prompt_pending, bool flash_active);

Policy load_widget_policy(AppHandle& app);
bool load_widget_collapsed(AppHandle& app);

// Brings the widget window in line with the phase, the policy, the pending prompt, the saved flash and the
// main window; creates and places it the first time it is shown. Any thread.
void refresh_widget(AppHandle& app, RecordingPhase phase);
// refresh_widget with the phase of the registered recording. Any thread.
void refresh_widget_current(AppHandle& app);
// Ends the saved flash, then refresh_widget_current. Any thread.
void clear_saved_flash(AppHandle& app);
// The collapsed or expanded size, the size limits pinned to it. UI thread.
void apply_widget_size(DesktopPort& desktop, bool collapsed);
// Refreshes the widget 3.55 s from now, once the flash armed before it has run out; a timer of the runtime,
// cancelled when the runtime shuts down. Any thread.
void start_widget_saved_timer(AppHandle& app);

// ---- commands ----

expected<void, CommandError> widget_set_policy(AppHandle& app, Policy policy);
expected<void, CommandError> widget_set_collapsed(AppHandle& app, bool collapsed);
void shell_show_main(AppHandle& app);

}  // namespace mavren::app
