// What the shell's rules need of the desktop: the tray icon, notifications, the quit dialog, the windows, the
// log folder and the way out. The desktop glue implements them on GTK; tests record what is asked. Registered
// as one state object, ShellPorts; a port left null means "not on this desktop" and its operations do nothing.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_context.h"

namespace mavren::app {

// RGBA, 4 bytes per pixel, rows top to bottom.
using Icon = config::RgbaImage;

// One entry of the tray menu; an empty id is a separator.
struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

struct TrayIconSpec {
  TrayMenu menu;
  std::string tooltip;
  std::optional<Icon> icon;                           // none: no icon of its own
  std::function<void(const std::string& id)> on_menu;  // main thread
  std::function<void()> on_activate;                  // the icon itself was clicked; main thread
};

// The one tray icon. Every member may be called from any thread; the implementation carries the work out on
// the main loop and never waits for it.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Registers the icon. Error: why it cannot exist. Main thread, once.
  virtual expected<void, std::string> create(TrayIconSpec tray_item) = 0;
  virtual bool exists() const = 0;
  virtual void set_menu(TrayMenu menu) = 0;
  virtual void set_icon(Icon icon) = 0;
  virtual void set_tooltip(std::string tooltip) = 0;
};

// Desktop notifications. Any thread; returns at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string title, std::string body) = 0;
};

struct QuitQuestion {
  std::string title;
  std::string text;
  std::string confirm;
  std::string cancel;
};

// A monitor's full area (not its work area), in physical pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// What the shell last saw of a window's state.
struct WindowView {
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
};

struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Windows, the quit dialog, the log folder and the exit request. Window operations name the window by its
// label and do nothing for a window that does not exist; they are for the UI thread (on_ui gets there).
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // Runs `task` on the UI thread: at once when called there, else queued and never waited for. Tasks queued
  // from one thread run in that order. Any thread.
  virtual void on_ui(std::function<void()> task) = 0;

  // Shows, unminimizes and focuses window `main`. UI thread.
  virtual void show_main_window() = 0;
  // Whether window `main` is shown, not minimized and focused, from what the shell last saw. Any thread.
  virtual bool main_window_in_front() const = 0;
  // Whether the window exists, and its state as the shell last saw it (none: no such window). Any thread.
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::optional<WindowView> window_view(std::string_view label) const = 0;

  // UI thread. Positions and the sizes said to be physical are in physical pixels; sizes said to be
  // logical are multiplied by the window's scale factor on screen.
  virtual void hide_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;  // shown without taking the focus
  virtual std::optional<PixelPoint> outer_position(std::string_view label) const = 0;
  virtual std::optional<PixelSize> inner_size(std::string_view label) const = 0;  // physical
  virtual void set_position(std::string_view label, PixelPoint position) = 0;
  virtual void set_physical_size(std::string_view label, PixelSize size) = 0;
  virtual void set_logical_size(std::string_view label, PixelSize size) = 0;
  // The smallest and largest size the user may give the window, logical; none lifts that limit.
  virtual void set_size_limits(std::string_view label, std::optional<PixelSize> min, std::optional<PixelSize> max) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) const = 0;
  // Creates window `widget`, hidden, with the inner size `size` (logical). Error: why it could not be built.
  virtual expected<void, std::string> create_widget_window(PixelSize size) = 0;
  // Whether a pointer button is held down now (a drag of a window may be under way). UI thread.
  virtual bool pointer_button_held() const = 0;
  // The monitors in the order the system lists them; empty when they cannot be listed. UI thread.
  virtual std::vector<MonitorRect> monitor_rects() const = 0;
  // The same monitors' work areas (without panels and docks), in the same order. UI thread.
  virtual std::vector<MonitorRect> monitor_work_areas() const = 0;

  // A warning dialog with two buttons; returns at once. `on_answer(true)` when the confirming button was
  // chosen, false for anything else; called later, once. Main thread.
  virtual void ask_quit(QuitQuestion question, std::function<void(bool)> on_answer) = 0;
  // Brings the open quit question to the front; nothing when none is open. Main thread.
  virtual void raise_quit_question() = 0;
  // Ends the main loop; the application then exits with code 0. Any thread.
  virtual void exit() = 0;
  // The application's default window icon. Any thread.
  virtual std::optional<Icon> default_icon() const = 0;

  // The folder the log file is written to. Error: the desktop's text saying why it is unknown. Any thread.
  virtual expected<std::filesystem::path, std::string> log_folder() const = 0;
  // Opens `folder` in the file manager. Error: the opener's text. Main thread.
  virtual expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

struct ShellPorts {
  std::shared_ptr<TrayPort> tray;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<DesktopPort> desktop;
};

}  // namespace mavren::app
