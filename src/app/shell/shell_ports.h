// What the shell's rules need of the desktop: the tray icon, notifications, the quit dialog, the main window
// and the way out. The desktop glue implements them on GTK; tests record what is asked. Registered as one
// state object, ShellPorts; a port left null means "not on this desktop" and its operations do nothing.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

// Windows, the quit dialog and the exit request.
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // Shows, unminimizes and focuses window `main`. Main thread.
  virtual void show_main_window() = 0;
  // Whether window `main` is shown, not minimized and focused, from what the shell last saw. Any thread.
  virtual bool main_window_in_front() const = 0;
  // A warning dialog with two buttons; returns at once. `on_answer(true)` when the confirming button was
  // chosen, false for anything else; called later, once. Main thread.
  virtual void ask_quit(QuitQuestion question, std::function<void(bool)> on_answer) = 0;
  // Ends the main loop; the application then exits with code 0. Any thread.
  virtual void exit() = 0;
  // The application's default window icon. Any thread.
  virtual std::optional<Icon> default_icon() const = 0;
};

struct ShellPorts {
  std::shared_ptr<TrayPort> tray;
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<DesktopPort> desktop;
};

}  // namespace mavren::app
