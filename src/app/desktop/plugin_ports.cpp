/*
 * Builds the ports through which the plugin commands act on this desktop. desktop_plugin_ports
 * takes the identity and the launch links once, as values, while the window and autostart ports
 * are thin adapters that keep references into the application. Window queries are answered by the
 * GTK shell at the time of the call, so nothing is cached here, and a position or size that the
 * toolkit cannot give becomes nullopt.
 */
#include "app/desktop/plugin_ports.h"

#include "app/desktop/gtk_app.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/notices.h"

namespace mavren::app {
namespace {

namespace gtk = platform::gtk;

class GtkWindowControl final : public WindowControlPort {
 public:
  // Only a reference to the shell is kept, so the shell must already exist here and must outlive
  // the port.
  explicit GtkWindowControl(GtkApp& app) : shell_(app.shell()) {}

  std::vector<std::string> window_labels() const override { return shell_.window_labels(); }
  std::optional<WindowTraits> traits(std::string_view label) const override {
    auto t = shell_.window_traits(label);
    if (!t) return std::nullopt;
    return WindowTraits{t->title, t->decorated, t->resizable, t->closable, t->always_on_top, t->sensitive};
  }
  std::optional<PixelPoint> inner_position(std::string_view label) const override {
    auto at = shell_.inner_position(label);
    if (!at) return std::nullopt;
    return PixelPoint{at->first, at->second};
  }
  std::optional<PixelSize> outer_size(std::string_view label) const override {
    auto size = shell_.outer_size(label);
    // A negative size must be refused before the casts: as an unsigned 32-bit number, -1 would
    // become 4294967295.
    if (!size || size->first < 0 || size->second < 0) return std::nullopt;
    return PixelSize{static_cast<std::uint32_t>(size->first), static_cast<std::uint32_t>(size->second)};
  }
  std::vector<MonitorInfo> monitors() const override {
    std::vector<MonitorInfo> out;
    for (const auto& m : gtk::monitor_details()) {
      auto rect = [](const gtk::MonitorRect& r) { return MonitorRect{r.x, r.y, r.width, r.height}; };
      // An empty model string is passed on as no name at all, so that the page need not tell the
      // two apart. The integer scale factor is widened to the double the port uses.
      out.push_back({m.model.empty() ? std::nullopt : std::optional<std::string>(m.model), rect(m.area),
                     rect(m.work_area), static_cast<double>(m.scale_factor), m.primary});
    }
    return out;
  }
  std::optional<PixelPoint> cursor_position() const override {
    auto at = gtk::pointer_position();
    if (!at) return std::nullopt;
    return PixelPoint{at->first, at->second};
  }
  // Always holds a value: whatever is not a preference for dark counts as light.
  std::optional<Theme> theme() const override { return gtk::prefers_dark_theme() ? Theme::dark : Theme::light; }

  void minimize(std::string_view label) override { shell_.minimize(label); }
  void unminimize(std::string_view label) override { shell_.unminimize(label); }
  void toggle_maximize(std::string_view label) override { shell_.toggle_maximize(label); }
  void request_close(std::string_view label) override { shell_.request_close(label); }
  void show(std::string_view label) override { shell_.show(label); }
  void focus(std::string_view label) override { shell_.focus(label); }
  void start_dragging(std::string_view label) override { shell_.begin_move_drag(label); }

 private:
  gtk::Shell& shell_;
};

// Forwards to an entry owned by the application; the port itself holds no autostart state, so
// is_enabled asks the entry on each call.
class XdgAutostart final : public AutostartPort {
 public:
  explicit XdgAutostart(const gtk::Autostart& entry) : entry_(entry) {}
  expected<void, std::string> enable() override { return entry_.enable(); }
  expected<void, std::string> disable() override { return entry_.disable(); }
  bool is_enabled() const override { return entry_.is_enabled(); }

 private:
  const gtk::Autostart& entry_;
};

}  // namespace

PluginPorts desktop_plugin_ports(GtkApp& app) {
  PluginPorts ports;
  const auto& config = app.context().config;
  ports.identity = {config.product_name, config.version, config.identifier, gtk::web_engine_version()};
  // Without the deep-link plugin there is no scheme to look for, and the launch links keep their
  // initial value.
  if (DeepLinks* links = app.deep_links()) ports.launch_links = gtk::deep_links_in(app.args(), links->scheme());
  // The port stays unset when the application has no autostart entry, so its user has to test it
  // first.
  if (const gtk::Autostart* entry = app.autostart()) ports.autostart = std::make_shared<XdgAutostart>(*entry);
  ports.choose_file = [](std::string title, std::function<void(std::string)> on_answer) {
    gtk::choose_file(title, std::move(on_answer));
  };
  ports.windows = std::make_shared<GtkWindowControl>(app);
  return ports;
}

}  // namespace mavren::app
