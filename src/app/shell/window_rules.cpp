/*
 * Turns window events of `main` and `widget` into saved settings, a hide to the tray or the quit
 * flow, and keeps the floating widget in line with the recording. Changes that can show or hide
 * the widget end in refresh_widget, which gathers its inputs from the registered states on the
 * calling thread and leaves the window work to the UI thread. Placement is worked out by functions
 * that see only numbers and monitor rectangles; their callers apply the result through the
 * DesktopPort. Reads of missing settings fall back to defaults, while the two widget commands
 * report a failed save.
 */
#include "app/shell/window_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "app/frame/app_handle.h"
#include "app/meeting/meeting_state.h"
#include "app/recording/recording_state.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/tray.h"
#include "common/log.h"
#include "config/app_configuration.h"
#include "store/store.h"
#include "store/store_error.h"

namespace mavren::app {
namespace {

constexpr std::string_view kMain = config::kMainWindowLabel;
constexpr std::string_view kWidget = config::kWidgetWindowLabel;
constexpr std::string_view kBoundsKey = "window.main.bounds";
constexpr std::string_view kWidgetPositionKey = "widget.position";
constexpr std::string_view kWidgetLog = "mavren_client_lib::shell::widget";

// Clamps before the cast, so a sum past the 32-bit range stops at its end: 2147483000 + 1000 gives
// 2147483647.
std::int32_t saturate(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Window sizes are unsigned: 3000000000 becomes 2147483647 and not a negative length.
std::int32_t saturate(std::uint32_t v) { return saturate(static_cast<std::int64_t>(v)); }

// Null when no ShellPorts are registered or their desktop is empty, so callers test the result
// before using it.
std::shared_ptr<DesktopPort> desktop_of(AppHandle& app) {
  auto ports = app.states().try_get<ShellPorts>();
  return ports ? ports->desktop : nullptr;
}

std::shared_ptr<store::Store> store_of(AppHandle& app) { return app.states().try_get<store::Store>(); }

// A setting read as its type; none when absent, undecodable, unreadable or when there is no store.
template <class T>
std::optional<T> read_setting(AppHandle& app, std::string_view key) {
  auto store = store_of(app);
  if (!store) return std::nullopt;
  auto read = store->get_setting<T>(key);
  // The first test catches a failed read, the second a key without a value. Both come out as none,
  // and the caller chooses what stands in.
  if (!read || !*read) return std::nullopt;
  return **read;
}

template <class T>
void write_setting_ignoring_failure(AppHandle& app, std::string_view key, const T& value) {
  if (auto store = store_of(app)) (void)store->set_setting(key, value);
}

RecordingPhase current_phase(AppHandle& app) {
  auto recording = app.states().try_get<RecordingState>();
  return recording ? recording->session_state() : std::nullopt;
}

// No phase at all counts as not under way.
bool recording_phase(RecordingPhase phase) { return phase && under_way(*phase); }

// The hide comes before the refresh because the refresh asks whether `main` is in front: under the
// automatic policy a running recording shows the widget only when it is not.
void hide_to_tray(AppHandle& app, DesktopPort& desktop) {
  desktop.hide_window(kMain);
  notify_hidden_once(app);
  refresh_widget_current(app);
}

// Builds window `widget` and places it (creation steps 1 to 9). False when it could not be built.
bool create_widget(AppHandle& app, DesktopPort& desktop) {
  const bool collapsed = load_widget_collapsed(app);
  const PixelSize size = collapsed ? kWidgetCollapsed : kWidgetExpanded;
  if (auto created = desktop.create_widget_window(size); !created) {
    logger(kWidgetLog)->warn("无法创建悬浮小窗:{}", created.error());
    return false;
  }
  apply_widget_size(desktop, collapsed);
  // The scale is asked of the window itself, so this has to follow its creation. At 1.5 the
  // expanded 360 x 64 becomes 540 x 96 physical pixels.
  const double scale = desktop.scale_factor(kWidget).value_or(1.0);
  const std::int32_t w = scaled_length(size.width, scale);
  const std::int32_t h = scaled_length(size.height, scale);
  const auto stored = read_setting<WidgetPosition>(app, kWidgetPositionKey);
  // Whole monitors are used for the first placement; the later corrections of an existing widget
  // use the work areas.
  const std::vector<MonitorRect> rects = desktop.monitor_rects();
  desktop.set_position(kWidget, widget_placement(stored, w, h, rects));
  return true;
}

// A hidden widget left partly off the screen by the user's last move comes back whole, at the margin from the
// edge it crossed. UI thread.
void bring_widget_back(AppHandle& app, DesktopPort& desktop, bool collapsed) {
  auto view = desktop.window_view(kWidget);
  // A visible widget is left where it is, since refreshes also run while it is on screen and must
  // not make it jump.
  if (!view || view->visible) return;
  const auto stored = read_setting<WidgetPosition>(app, kWidgetPositionKey);
  if (!stored) return;
  const PixelSize size = collapsed ? kWidgetCollapsed : kWidgetExpanded;
  const double scale = desktop.scale_factor(kWidget).value_or(1.0);
  const PixelPoint at{stored->x, stored->y};
  const std::vector<MonitorRect> areas = desktop.monitor_work_areas();
  const PixelPoint to =
      widget_return_position(at, scaled_length(size.width, scale), scaled_length(size.height, scale), areas);
  // A reported move of `widget` is stored and starts the settle timer, so a corner that need not
  // change is not set again.
  if (to.x != at.x || to.y != at.y) desktop.set_position(kWidget, to);
}

// Steps 5 to 7 of the refresh, on the UI thread.
void apply_widget_decision(AppHandle& app, DesktopPort& desktop, bool shown, RecordingPhase phase) {
  // Read before any creation: a widget made below was just placed by create_widget and skips
  // bring_widget_back.
  const bool exists = desktop.has_window(kWidget);
  if (!shown) {
    if (exists) desktop.hide_window(kWidget);
    return;
  }
  if (!exists && !create_widget(app, desktop)) return;
  // The stored choice counts only when there is a phase. Without one, as for a meeting prompt
  // before any recording, the widget is expanded, even if create_widget has just built it
  // collapsed.
  const bool collapsed = phase ? load_widget_collapsed(app) : false;
  apply_widget_size(desktop, collapsed);
  if (exists) bring_widget_back(app, desktop, collapsed);
  desktop.show_window(kWidget);
}

// Declared ahead because the two call each other: the timer leads to the check, and the check
// starts a new timer while a button is held.
void keep_widget_reachable_later(AppHandle& app);

// After the user's drag has ended, the widget's stop button (the whole bubble when collapsed) is put back
// within reach. A button still held is a drag that has only paused: looked at again later. UI thread.
void keep_widget_reachable_now(AppHandle& app, DesktopPort& desktop) {
  if (desktop.pointer_button_held()) {
    keep_widget_reachable_later(app);
    return;
  }
  auto view = desktop.window_view(kWidget);
  // The widget may have been hidden during the wait; bring_widget_back then sees to its place at
  // the next showing.
  if (!view || !view->visible) return;
  auto at = desktop.outer_position(kWidget);
  auto size = desktop.inner_size(kWidget);
  if (!at || !size) return;
  // The kept end is as wide as the collapsed bubble, 84 physical pixels at a scale of 1.5.
  const std::int32_t keep = scaled_length(kWidgetCollapsed.width, desktop.scale_factor(kWidget).value_or(1.0));
  const std::vector<MonitorRect> areas = desktop.monitor_work_areas();
  const PixelPoint to = keep_widget_reachable(*at, saturate(size->width), saturate(size->height), keep, areas);
  if (to.x != at->x || to.y != at->y) desktop.set_position(kWidget, to);
}

// A drag moves the widget many times: only the last move, once it has rested, is looked at.
void keep_widget_reachable_later(AppHandle& app) {
  auto shell = app.states().try_get<ShellState>();
  if (!shell) return;
  // Each move takes a new number and its timer remembers it. After moves 7, 8 and 9 in quick
  // succession, the timers of 7 and 8 find the counter at 9 and do nothing; only the last one
  // acts.
  const std::uint64_t move = ++shell->widget_moves;
  auto timer = std::make_shared<Runtime::Timer>(app.runtime().executor());
  timer->expires_after(kWidgetMoveSettle);
  // The handler holds the timer, which would otherwise be destroyed, and so cancelled, when this
  // function returns. The app is held by reference and must outlive the wait.
  timer->async_wait([&app, timer, shell, move](const std::error_code& error) {
    if (error || shell->widget_moves != move) return;
    if (auto desktop = desktop_of(app)) desktop->on_ui([&app, desktop] { keep_widget_reachable_now(app, *desktop); });
  });
}

}  // namespace

// ---- placement ----

namespace {

// Whether area `r` holds the rectangle (x, y, w, h) whole.
bool holds(const MonitorRect& r, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  // Touching edges count as inside: 360 wide at x 1560 on a 1920 wide area ends at 1920 and is
  // held. The sums are 64-bit so that an edge near the 32-bit limit cannot overflow.
  return x >= r.x && y >= r.y && x + w <= std::int64_t{r.x} + r.width && y + h <= std::int64_t{r.y} + r.height;
}

}  // namespace

PixelPoint fit_window(PixelPoint corner, std::int32_t w, std::int32_t h, std::span<const MonitorRect> rects,
                      PixelPoint fallback) {
  if (rects.empty()) return corner;
  const std::int64_t x = corner.x;
  const std::int64_t y = corner.y;
  // All monitors are tried for a whole fit before the corner is looked at.
  for (const MonitorRect& r : rects)
    if (holds(r, x, y, w, h)) return corner;
  for (const MonitorRect& r : rects) {
    // Right and bottom edges are exclusive here, so x 1920 belongs to the monitor that starts
    // there and not to the one that ends there.
    if (r.x <= x && x < std::int64_t{r.x} + r.width && r.y <= y && y < std::int64_t{r.y} + r.height) {
      // For 360 x 64 at (1800, 1050) on a 1920 x 1080 monitor, right is 1560 and bottom 1016, and
      // that is the new corner. The outer max lets the left and top edges win when the window is
      // larger than the monitor.
      const std::int32_t right = saturate(std::int64_t{r.x} + r.width - w);
      const std::int32_t bottom = saturate(std::int64_t{r.y} + r.height - h);
      return {std::max(r.x, std::min(corner.x, right)), std::max(r.y, std::min(corner.y, bottom))};
    }
  }
  // The corner lies on no monitor, as when the one it was saved on is gone.
  return fallback;
}

// On a 1920 x 1080 monitor at the origin, 360 x 64 goes to (1536, 992). A window as wide as the
// monitor gets x -24, so a caller that needs it inside must correct the result, as fit_main_bounds
// does.
PixelPoint default_corner(std::int32_t w, std::int32_t h, std::span<const MonitorRect> rects) {
  if (rects.empty()) return {kPlacementMargin, kPlacementMargin};
  const MonitorRect& r = rects.front();
  return {saturate(std::int64_t{r.x} + r.width - w - kPlacementMargin),
          saturate(std::int64_t{r.y} + r.height - h - kPlacementMargin)};
}

// The size is cut before the corner is fitted, so that the window can fit whole. A stored 2560 x
// 1400 at (100, 50) on a 1920 x 1040 area becomes 1920 x 1040, and fit_window then pulls its
// corner to (0, 0).
Bounds fit_main_bounds(const Bounds& bounds, std::span<const MonitorRect> areas) {
  if (areas.empty()) return bounds;
  const auto holds_corner = [&bounds](const MonitorRect& r) {
    return r.x <= bounds.x && bounds.x < std::int64_t{r.x} + r.width && r.y <= bounds.y &&
           bounds.y < std::int64_t{r.y} + r.height;
  };
  const auto held = std::find_if(areas.begin(), areas.end(), holds_corner);
  const MonitorRect& area = held != areas.end() ? *held : areas.front();
  // A negative area length is raised to 0 first; cast directly to unsigned it would become a huge
  // one and limit nothing.
  const std::uint32_t w = std::min(bounds.w, static_cast<std::uint32_t>(std::max(area.width, 0)));
  const std::uint32_t h = std::min(bounds.h, static_cast<std::uint32_t>(std::max(area.height, 0)));
  const std::int32_t sw = saturate(w);
  const std::int32_t sh = saturate(h);
  // A window as wide or high as the first area would have the margin push it past that area's edge.
  const PixelPoint fallback = default_corner(sw, sh, areas);
  const MonitorRect& first = areas.front();
  const PixelPoint corner =
      fit_window({bounds.x, bounds.y}, sw, sh, areas, {std::max(first.x, fallback.x), std::max(first.y, fallback.y)});
  return {corner.x, corner.y, w, h};
}

std::int32_t scaled_length(std::uint32_t logical, double scale) {
  constexpr auto kHighest = std::numeric_limits<std::int32_t>::max();
  constexpr auto kLowest = std::numeric_limits<std::int32_t>::min();
  // The range is checked while the value is still a double, because casting one that does not fit
  // the integer is undefined. 56 at 1.25 gives 70, and 64 at 1.3 gives 83.2, cut to 83.
  const double v = std::trunc(static_cast<double>(logical) * scale);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(kHighest)) return kHighest;
  if (v <= static_cast<double>(kLowest)) return kLowest;
  return static_cast<std::int32_t>(v);
}

PixelPoint widget_placement(std::optional<WidgetPosition> stored, std::int32_t w, std::int32_t h,
                            std::span<const MonitorRect> rects) {
  // With no monitors known there is nothing to fit to, so a stored position is taken as it is;
  // without one the result is (24, 24).
  if (rects.empty()) return stored ? PixelPoint{stored->x, stored->y} : default_corner(w, h, rects);
  const PixelPoint fallback = default_corner(w, h, rects);
  if (!stored) return fallback;
  return fit_window({stored->x, stored->y}, w, h, rects, fallback);
}

namespace {

// The area nearest to the rectangle (x, y, w, h): the first holding its centre, else the one whose edges are
// closest to that centre.
const MonitorRect& nearest_area(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                                std::span<const MonitorRect> areas) {
  const std::int64_t cx = x + w / 2;
  const std::int64_t cy = y + h / 2;
  // Per axis the distance is 0 while the centre lies between the edges, otherwise the gap to the
  // nearer edge. Squares are enough for comparing.
  const auto distance = [cx, cy](const MonitorRect& r) {
    const std::int64_t dx = std::max<std::int64_t>({std::int64_t{r.x} - cx, 0, cx - (std::int64_t{r.x} + r.width)});
    const std::int64_t dy = std::max<std::int64_t>({std::int64_t{r.y} - cy, 0, cy - (std::int64_t{r.y} + r.height)});
    return dx * dx + dy * dy;
  };
  // Needs at least one area, which the callers make sure of by returning early when there is none.
  // On a tie the earlier area wins.
  return *std::min_element(areas.begin(), areas.end(),
                           [&](const MonitorRect& a, const MonitorRect& b) { return distance(a) < distance(b); });
}

}  // namespace

// Works on the kept end alone, so the rest may hang off the screen. With w 360, keep 56 and an
// area from 0 to 1920, a corner at x 1700 puts that end at 2004; it is pulled to 1864 and the
// corner becomes 1560. At x -320 the end starts at -16, moves to 0, and the corner becomes -304.
PixelPoint keep_widget_reachable(PixelPoint corner, std::int32_t w, std::int32_t h, std::int32_t keep,
                                 std::span<const MonitorRect> areas) {
  if (areas.empty()) return corner;
  // The end can be no wider than the widget; w must not be negative, since clamp needs ordered
  // bounds.
  keep = std::clamp(keep, 0, w);
  const std::int64_t kept_x = std::int64_t{corner.x} + w - keep;
  for (const MonitorRect& r : areas)
    if (holds(r, kept_x, corner.y, keep, h)) return corner;
  const MonitorRect& r = nearest_area(kept_x, corner.y, keep, h, areas);
  // The kept end inside the area, its right and bottom edges giving way where the area is too small.
  const std::int64_t x = std::max<std::int64_t>(r.x, std::min<std::int64_t>(kept_x, std::int64_t{r.x} + r.width - keep));
  const std::int64_t y = std::max<std::int64_t>(r.y, std::min<std::int64_t>(corner.y, std::int64_t{r.y} + r.height - h));
  // Turns the left edge of the kept end back into the corner of the whole widget, 304 pixels
  // further left in the example.
  return {saturate(x - (w - keep)), saturate(y)};
}

PixelPoint widget_return_position(PixelPoint corner, std::int32_t w, std::int32_t h,
                                  std::span<const MonitorRect> areas) {
  if (areas.empty()) return corner;
  for (const MonitorRect& r : areas)
    if (holds(r, corner.x, corner.y, w, h)) return corner;
  const MonitorRect& r = nearest_area(corner.x, corner.y, w, h, areas);
  // On a 1920 wide area, 360 at x 1700 ends at 2060 and goes to 1536; at x -304 it goes to 24. The
  // start edge is tested last and so wins: 2000 wide at 0 is first moved to -104, then to 24. An
  // axis that crosses no edge keeps its value.
  const auto axis = [](std::int64_t at, std::int64_t size, std::int64_t start, std::int64_t length) {
    if (at + size > start + length) at = start + length - size - kPlacementMargin;
    if (at < start) at = start + kPlacementMargin;
    return at;
  };
  return {saturate(axis(corner.x, w, r.x, r.width)), saturate(axis(corner.y, h, r.y, r.height))};
}

// ---- the main window ----

bool on_window_event(AppHandle& app, std::string_view label, WindowEventKind kind, PixelPoint position) {
  // The position is stored with each move, before it is known whether the widget must be put back.
  if (label == kWidget) {
    if (kind == WindowEventKind::moved) {
      write_setting_ignoring_failure(app, kWidgetPositionKey, WidgetPosition{position.x, position.y});
      keep_widget_reachable_later(app);
    }
    return false;
  }
  if (label != kMain) return false;
  switch (kind) {
    case WindowEventKind::focused:
    case WindowEventKind::blurred:
      // Whether `main` is in front decides if the widget shows, so gaining and losing focus both
      // need a refresh.
      refresh_widget_current(app);
      return false;
    case WindowEventKind::moved:
    case WindowEventKind::resized:
      save_main_bounds(app);
      return false;
    case WindowEventKind::close_requested:
      break;
  }
  auto shell = app.states().try_get<ShellState>();
  auto desktop = desktop_of(app);
  // Once quitting has begun the close must go through; preventing it here would hold up the exit.
  if (shell && shell->quitting) return false;
  const bool tray_ready = shell && shell->tray_ready;
  auto store = store_of(app);
  // Hiding needs a tray that can bring the window back. A missing store counts as the default,
  // which is to close to the tray.
  if (tray_ready && desktop && (!store || load_close_to_tray(*store))) {
    hide_to_tray(app, *desktop);
    return true;
  }
  // Nothing could bring a closed main window back, so closing it quits: through the quit flow, which asks
  // first while a recording or an upload runs.
  request_quit(app);
  // This close is prevented as well: whether the client ends is left to the quit flow.
  return true;
}

void save_main_bounds(AppHandle& app) {
  auto desktop = desktop_of(app);
  if (!desktop) return;
  auto view = desktop->window_view(kMain);
  // In these states the geometry is not the normal placement, so the one stored last is kept.
  if (!view || !view->visible || view->minimized || view->maximized || view->fullscreen) return;
  auto position = desktop->outer_position(kMain);
  auto size = desktop->inner_size(kMain);
  if (!position || !size) return;
  if (size->width < kMinSavedWidth || size->height < kMinSavedHeight) return;
  write_setting_ignoring_failure(app, kBoundsKey, Bounds{position->x, position->y, size->width, size->height});
}

void restore_main_bounds(AppHandle& app) {
  auto desktop = desktop_of(app);
  if (!desktop || !desktop->has_window(kMain)) return;
  auto bounds = read_setting<Bounds>(app, kBoundsKey);
  if (!bounds) return;
  const std::vector<MonitorRect> areas = desktop->monitor_work_areas();
  // The stored corner may lie on a monitor that is gone or has shrunk, so the bounds are never
  // applied unfitted while work areas are known.
  const Bounds fitted = fit_main_bounds(*bounds, areas);
  desktop->set_physical_size(kMain, {fitted.w, fitted.h});
  desktop->set_position(kMain, {fitted.x, fitted.y});
}

void show_main_window(AppHandle& app) {
  if (auto desktop = desktop_of(app)) {
    desktop->on_ui([desktop] {
      // Tested inside the callback, since the window may have gone by the time it runs.
      if (desktop->has_window(kMain)) desktop->show_main_window();
    });
  }
  refresh_widget_current(app);
}

bool main_window_in_front(AppHandle& app) {
  auto desktop = desktop_of(app);
  return desktop && desktop->main_window_in_front();
}

bool load_close_to_tray(store::Store& store) {
  auto read = store.get_setting<bool>("app.close-to-tray");
  // Only a stored false turns it off.
  return !read || !*read || **read;
}

void notify_hidden_once(AppHandle& app) {
  if (read_setting<bool>(app, "app.hidden-notice-shown").value_or(false)) return;
  // The flag is written before the notice is shown, so a notice that fails to appear is not tried
  // again once the flag is stored.
  write_setting_ignoring_failure(app, "app.hidden-notice-shown", true);
  auto shell = app.states().try_get<ShellState>();
  const Labels labels = shell ? shell->labels() : Labels{};
  show_notification(app, labels.hidden_title, labels.hidden_body);
}

// ---- the widget ----

bool widget_shown(RecordingPhase phase, Policy policy, bool main_in_front, bool prompt_pending, bool flash_active) {
  if (policy == Policy::never) return false;
  // With a recording under way, `always` shows the widget even over the main window; the automatic
  // policy waits until that is not in front.
  if (recording_phase(phase)) return policy == Policy::always || !main_in_front;
  // A prompt or flash never shows over the main window, not even under `always`.
  return (prompt_pending || flash_active) && !main_in_front;
}

Policy load_widget_policy(AppHandle& app) { return read_setting<Policy>(app, "widget.policy").value_or(Policy::auto_); }

bool load_widget_collapsed(AppHandle& app) { return read_setting<bool>(app, "widget.collapsed").value_or(false); }

void refresh_widget(AppHandle& app, RecordingPhase phase) {
  bool prompt_pending = false;
  if (auto meeting = app.states().try_get<MeetingState>()) prompt_pending = meeting->pending().has_value();
  const Policy policy = load_widget_policy(app);
  const bool in_front = main_window_in_front(app);
  bool flash_active = false;
  if (auto flash = app.states().try_get<SavedFlash>()) {
    auto deadline = flash->deadline();
    // The flash ends by the clock alone: past its deadline it no longer counts, even if it was
    // never cleared.
    flash_active = deadline && std::chrono::steady_clock::now() < *deadline;
  }
  auto desktop = desktop_of(app);
  if (!desktop) return;
  const bool shown = widget_shown(phase, policy, in_front, prompt_pending, flash_active);
  // The decision is made here and only carried out on the UI thread. The callback shares ownership
  // of the desktop but holds the app by reference.
  desktop->on_ui([&app, desktop, shown, phase] { apply_widget_decision(app, *desktop, shown, phase); });
}

void refresh_widget_current(AppHandle& app) { refresh_widget(app, current_phase(app)); }

void clear_saved_flash(AppHandle& app) {
  if (auto flash = app.states().try_get<SavedFlash>()) flash->clear();
  refresh_widget_current(app);
}

void apply_widget_size(DesktopPort& desktop, bool collapsed) {
  const PixelSize size = collapsed ? kWidgetCollapsed : kWidgetExpanded;
  // The old limits are lifted first: pinned to 360 x 64 they would stand against the change to 56
  // x 56.
  desktop.set_size_limits(kWidget, std::nullopt, std::nullopt);
  desktop.set_logical_size(kWidget, size);
  desktop.set_size_limits(kWidget, size, size);
}

// Nothing else in the flash triggers a refresh when its deadline passes, so without this timer the
// widget could stay up. The handler holds the timer to keep it alive, and a cancelled wait
// refreshes nothing.
void start_widget_saved_timer(AppHandle& app) {
  auto timer = std::make_shared<Runtime::Timer>(app.runtime().executor());
  timer->expires_after(kWidgetSavedTimer);
  timer->async_wait([&app, timer](const std::error_code& error) {
    if (!error) refresh_widget_current(app);
  });
}

// ---- commands ----

expected<void, CommandError> widget_set_policy(AppHandle& app, Policy policy) {
  // Saved before the refresh, which reads the policy back from the store. A failed save returns
  // its error and leaves the widget as it was.
  if (auto saved = app.state<store::Store>()->set_setting("widget.policy", policy); !saved)
    return unexpected(store::store_error_to_command_error(saved.error()));
  refresh_widget_current(app);
  return {};
}

expected<void, CommandError> widget_set_collapsed(AppHandle& app, bool collapsed) {
  // A failed save returns at once, with no resize and no event to the main page.
  if (auto saved = app.state<store::Store>()->set_setting("widget.collapsed", collapsed); !saved)
    return unexpected(store::store_error_to_command_error(saved.error()));
  if (auto desktop = desktop_of(app)) {
    desktop->on_ui([desktop, collapsed] {
      // Only an existing widget is resized; one created later reads the stored choice itself.
      if (desktop->has_window(kWidget)) apply_widget_size(*desktop, collapsed);
    });
  }
  // The main page's switch follows a change made on the widget.
  app.emit_to(kMain, "widget://collapsed", json::Value(collapsed));
  return {};
}

void shell_show_main(AppHandle& app) { show_main_window(app); }

}  // namespace mavren::app
