/*
 * Gives the shell code its tray, notifier and desktop ports on GTK, and carries window events the
 * other way. Calls go out through three port classes, which convert between the application's
 * value types and the toolkit's; events come in through on_shell_window_event, which translates
 * their kind and passes them to on_window_event. The tray pointer is shared under a mutex.
 * Notifications and on_ui tasks are brought to the main thread, whereas GtkDesktop's window calls
 * go straight to the shell on the caller's thread.
 */
#include "app/desktop/shell_ports.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/desktop/gtk_app.h"
#include "app/shell/window_rules.h"
#include "config/app_configuration.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/notices.h"
#include "platform/gtk/status_tray.h"

namespace mavren::app {
namespace {

namespace gtk = platform::gtk;

std::vector<gtk::TrayEntry> entries(const TrayMenu& menu) {
  std::vector<gtk::TrayEntry> out;
  for (const auto& item : menu) out.push_back({item.id, item.text, item.enabled});
  return out;
}

// Taking the icon by value lets set_icon move its pixels in, while create, which passes an lvalue,
// pays for a copy.
gtk::TrayImage image(Icon icon) { return {std::move(icon.rgba), icon.width, icon.height}; }

// Holds no tray until create succeeds. Until then exists() is false and the setters do nothing, so
// an update made too early is lost and not kept for later.
class GtkTray final : public TrayPort {
 public:
  expected<void, std::string> create(TrayIconSpec tray_item) override {
    gtk::TrayOptions options;
    options.id = "main";
    options.menu = entries(tray_item.menu);
    options.title = tray_item.tooltip;
    if (tray_item.icon) options.icon = image(*tray_item.icon);
    options.on_entry = std::move(tray_item.on_menu);
    auto tray = gtk::StatusTray::create(std::move(options));
    if (!tray) return unexpected(tray.error());
    // The lock covers only the change of the pointer, not the creation. A failed creation has
    // returned before this and leaves tray_ as it was.
    std::lock_guard lock(mutex_);
    tray_ = std::move(*tray);
    return {};
  }
  bool exists() const override { return current() != nullptr; }
  void set_menu(TrayMenu menu) override {
    if (auto tray = current()) tray->set_menu(entries(menu));
  }
  void set_icon(Icon icon) override {
    if (auto tray = current()) tray->set_icon(image(std::move(icon)));
  }
  // The tooltip is shown as the tray's title, the same mapping that create uses.
  void set_tooltip(std::string tooltip) override {
    if (auto tray = current()) tray->set_title(std::move(tooltip));
  }

 private:
  // A copy of the tray, so that no lock is held while its updates are posted.
  std::shared_ptr<gtk::StatusTray> current() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  // Mutable because current(), which is const, has to lock it.
  mutable std::mutex mutex_;  // guards tray_
  std::shared_ptr<gtk::StatusTray> tray_;
};

class GtkNotifier final : public Notifier {
 public:
  // The strings are moved into the closure, which therefore owns them when the main loop runs it
  // after this call has returned.
  void notify(std::string title, std::string body) override {
    gtk::post_to_main([title = std::move(title), body = std::move(body)] {
      (void)gtk::show_notification(title, body);  // no server, no notification: nothing to tell
    });
  }
};

class GtkDesktop final : public DesktopPort {
 public:
  // The icon is decoded once, here. If that fails, icon_ stays empty and default_icon returns
  // nullopt; the port works without it.
  explicit GtkDesktop(GtkApp& app) : app_(app) {
    if (auto icon = config::decode_png(config::window_icon_png())) icon_ = std::move(*icon);
  }
  // On the main thread the task has finished when this returns; from another thread it is only
  // posted, so a caller there cannot count on its effects yet.
  void on_ui(std::function<void()> task) override {
    if (gtk::on_main_thread()) task();
    else gtk::post_to_main(std::move(task));
  }
  void show_main_window() override { app_.shell().show_and_focus(config::kMainWindowLabel); }
  // In front means visible, not minimized and focused, all three; a missing window counts as not
  // in front.
  bool main_window_in_front() const override {
    auto facts = app_.shell().window_facts(config::kMainWindowLabel);
    return facts && facts->visible && !facts->minimized && facts->focused;
  }
  bool has_window(std::string_view label) const override { return app_.shell().has_window(label); }
  std::optional<WindowView> window_view(std::string_view label) const override {
    auto facts = app_.shell().window_facts(label);
    if (!facts) return std::nullopt;
    return WindowView{facts->visible, facts->minimized, facts->maximized, facts->fullscreen, facts->focused};
  }
  void hide_window(std::string_view label) override { app_.shell().hide(label); }
  void show_window(std::string_view label) override { app_.shell().show(label); }
  std::optional<PixelPoint> outer_position(std::string_view label) const override {
    auto at = app_.shell().position(label);
    if (!at) return std::nullopt;
    return PixelPoint{at->first, at->second};
  }
  std::optional<PixelSize> inner_size(std::string_view label) const override {
    auto size = app_.shell().size(label);
    // Negative values are turned away before the casts, which would make huge unsigned sizes of
    // them.
    if (!size || size->first < 0 || size->second < 0) return std::nullopt;
    return PixelSize{static_cast<std::uint32_t>(size->first), static_cast<std::uint32_t>(size->second)};
  }
  void set_position(std::string_view label, PixelPoint p) override { app_.shell().move(label, p.x, p.y); }
  // Both setters share resize; the last argument tells the shell whether the numbers are logical
  // or physical pixels.
  void set_physical_size(std::string_view label, PixelSize s) override { resize(label, s, false); }
  void set_logical_size(std::string_view label, PixelSize s) override { resize(label, s, true); }
  // A missing limit is passed on as missing and does not turn into a limit of 0 by 0.
  void set_size_limits(std::string_view label, std::optional<PixelSize> min, std::optional<PixelSize> max) override {
    app_.shell().set_size_limits(label, pair_of(min), pair_of(max));
  }
  std::optional<double> scale_factor(std::string_view label) const override {
    auto scale = app_.shell().scale_factor(label);
    return scale ? std::optional<double>(*scale) : std::nullopt;
  }
  // The window is created hidden and without focus, so it appears only once show_window is called
  // for its label. A second call while it exists gives an error and changes nothing here.
  expected<void, std::string> create_widget_window(PixelSize size) override {
    gtk::WindowSpec window_spec;
    window_spec.label = std::string(config::kWidgetWindowLabel);
    window_spec.title = "Mavren";
    window_spec.path = "/widget";
    window_spec.width = clamp_int(size.width);
    window_spec.height = clamp_int(size.height);
    window_spec.decorations = false;
    window_spec.visible = false;
    window_spec.focus = false;
    window_spec.always_on_top = true;
    window_spec.skip_taskbar = true;
    window_spec.sticky = true;
    window_spec.transparent = true;
    if (!app_.shell().create_window(window_spec))
      return unexpected(std::string("a window labelled widget exists already"));
    return {};
  }
  bool pointer_button_held() const override { return gtk::pointer_button_held(); }
  std::vector<MonitorRect> monitor_rects() const override {
    std::vector<MonitorRect> rects;
    for (const auto& r : gtk::monitor_rects()) rects.push_back({r.x, r.y, r.width, r.height});
    return rects;
  }
  // Unlike monitor_rects, this takes each monitor's work area and not its full rectangle.
  std::vector<MonitorRect> monitor_work_areas() const override {
    std::vector<MonitorRect> rects;
    for (const auto& m : gtk::monitor_details()) {
      const auto& r = m.work_area;
      rects.push_back({r.x, r.y, r.width, r.height});
    }
    return rects;
  }
  void ask_quit(QuitQuestion q, std::function<void(bool)> on_answer) override {
    gtk::ask_warning(std::move(q.title), std::move(q.text), std::move(q.confirm), std::move(q.cancel),
                     std::move(on_answer));
  }
  void raise_quit_question() override { gtk::raise_warning(); }
  void exit() override { app_.shell().quit(); }
  std::optional<Icon> default_icon() const override { return icon_; }
  // The qualification is needed: a plain log_folder would find this member function, which hides
  // the free one.
  expected<std::filesystem::path, std::string> log_folder() const override { return app::log_folder(app_); }
  expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    return gtk::open_folder(folder);
  }

 private:
  // Limits a size to 1073741824 (2 to the 30th), which fits an int: 3000000000 would not and
  // becomes that limit, while 1280 passes unchanged.
  static int clamp_int(std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 1u << 30)); }
  static std::optional<std::pair<int, int>> pair_of(std::optional<PixelSize> size) {
    if (!size) return std::nullopt;
    return std::pair{clamp_int(size->width), clamp_int(size->height)};
  }
  void resize(std::string_view label, PixelSize s, bool logical) {
    app_.shell().resize(label, clamp_int(s.width), clamp_int(s.height), logical);
  }

  // Held by reference and used by nearly every call, so the application must outlive this port.
  GtkApp& app_;
  std::optional<Icon> icon_;
};

}  // namespace

std::shared_ptr<TrayPort> status_tray_port() { return std::make_shared<GtkTray>(); }
std::shared_ptr<Notifier> libnotify_notifier() { return std::make_shared<GtkNotifier>(); }

// Each call makes three new ports. The tray among them is still empty and needs its create call.
ShellPorts desktop_shell_ports(GtkApp& app) {
  return {status_tray_port(), libnotify_notifier(), std::make_shared<GtkDesktop>(app)};
}

// Translates a toolkit event and returns what on_window_event answers; a kind not listed here is
// returned as false without reaching it.
bool on_shell_window_event(GtkApp& app, std::string_view label, const gtk::WindowEvent& event) {
  PixelPoint position;
  // Has no initial value: each case sets it before the call at the end, and the default returns
  // first. A new case must set it too.
  WindowEventKind kind;
  switch (event.kind) {
    case gtk::WindowEventKind::moved: {
      kind = WindowEventKind::moved;
      // Only the widget's move carries its position: the outer position, as the placement sets it, in
      // physical pixels. The main window's bounds are read where they are saved.
      if (label != config::kWidgetWindowLabel) break;
      // The shell's own position is preferred. Failing that, the event's coordinates are scaled to
      // physical pixels: 100, 50 at scale 2 gives 200, 100, and an unknown scale counts as 1.
      if (auto at = app.shell().position(label)) {
        position = {at->first, at->second};
      } else {
        const int scale = app.shell().scale_factor(label).value_or(1);
        position = {event.x * scale, event.y * scale};
      }
      break;
    }
    case gtk::WindowEventKind::resized: kind = WindowEventKind::resized; break;
    case gtk::WindowEventKind::close_requested: kind = WindowEventKind::close_requested; break;
    case gtk::WindowEventKind::focused: kind = WindowEventKind::focused; break;
    case gtk::WindowEventKind::blurred: kind = WindowEventKind::blurred; break;
    default: return false;
  }
  return on_window_event(app, label, kind, position);
}

}  // namespace mavren::app
