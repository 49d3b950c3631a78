// What the page-facing plugin commands need of the desktop beyond the shell's ports (shell_ports.h): the
// application's identity, the launch's own deep links, the autostart entry, the file chooser and the window
// facts and actions the shell's rules do not use. The desktop glue fills it once at start-up and registers it
// as one state object; tests fill it with recorders. A port left null means "not on this desktop".
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell_ports.h"
#include "common/result.h"

namespace mavren::app {

struct AppIdentity {
  std::string name;           // the product name
  std::string version;        // the package version
  std::string identifier;     // the application identifier
  std::string shell_version;  // the version of the web engine the shell runs on
};

// The start-with-the-system entry. Errors are the file system's texts. Any thread.
class AutostartPort {
 public:
  virtual ~AutostartPort() = default;
  virtual expected<void, std::string> enable() = 0;
  virtual expected<void, std::string> disable() = 0;
  virtual bool is_enabled() const = 0;
};

// A native chooser of one local file: `on_answer` gets its path, or an empty text when the user cancelled.
// Main thread; returns at once.
using FileChooser = std::function<void(std::string title, std::function<void(std::string path)> on_answer)>;

// What the toolkit says of a window that the shell's own rules never ask.
struct WindowTraits {
  std::string title;
  bool decorated = true;
  bool resizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool enabled = true;  // takes input
};

struct MonitorInfo {
  std::optional<std::string> name;
  MonitorRect area;       // physical pixels
  MonitorRect work_area;  // physical pixels
  double scale_factor = 1;
  bool primary = false;
};

enum class Theme { light, dark };

// The windows' actions and facts beyond DesktopPort. Name windows by label; an unknown label does nothing or
// answers none. Main thread.
class WindowControlPort {
 public:
  virtual ~WindowControlPort() = default;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::optional<WindowTraits> traits(std::string_view label) const = 0;
  virtual std::optional<PixelPoint> inner_position(std::string_view label) const = 0;  // physical
  virtual std::optional<PixelSize> outer_size(std::string_view label) const = 0;       // physical
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<PixelPoint> cursor_position() const = 0;  // physical, on the whole screen
  virtual std::optional<Theme> theme() const = 0;

  virtual void minimize(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void toggle_maximize(std::string_view label) = 0;
  // As the window manager's close button: the shell's close rules decide.
  virtual void request_close(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  // Lets the user move the window with the pointer.
  virtual void start_dragging(std::string_view label) = 0;
};

struct PluginPorts {
  AppIdentity identity;
  // The deep-link addresses among the launch's own arguments, found at start-up.
  std::vector<std::string> launch_links;
  std::shared_ptr<AutostartPort> autostart;
  FileChooser choose_file;
  std::shared_ptr<WindowControlPort> windows;
};

}  // namespace mavren::app
