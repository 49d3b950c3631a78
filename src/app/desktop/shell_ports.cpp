#include "app/desktop/shell_ports.h"

#include <atomic>
#include <mutex>

#include "app/desktop/gtk_app.h"
#include "config/app_configuration.h"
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

gtk::TrayImage image(Icon icon) { return {std::move(icon.rgba), icon.width, icon.height}; }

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
  void set_tooltip(std::string tooltip) override {
    if (auto tray = current()) tray->set_title(std::move(tooltip));
  }

 private:
  // A copy of the tray, so that no lock is held while its updates are posted.
  std::shared_ptr<gtk::StatusTray> current() const {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  mutable std::mutex mutex_;  // guards tray_
  std::shared_ptr<gtk::StatusTray> tray_;
};

class GtkNotifier final : public Notifier {
 public:
  void notify(std::string title, std::string body) override {
    gtk::post_to_main([title = std::move(title), body = std::move(body)] {
      (void)gtk::show_notification(title, body);  // no server, no notification: nothing to tell
    });
  }
};

class GtkDesktop final : public DesktopPort {
 public:
  explicit GtkDesktop(GtkApp& app) : app_(app) {
    if (auto icon = config::decode_png(config::window_icon_png())) icon_ = std::move(*icon);
  }
  void show_main_window() override { app::show_main_window(app_); }
  bool main_window_in_front() const override {
    auto facts = app_.shell().window_facts(config::kMainWindowLabel);
    return facts && facts->visible && !facts->minimized && facts->focused;
  }
  void ask_quit(QuitQuestion q, std::function<void(bool)> on_answer) override {
    gtk::ask_warning(std::move(q.title), std::move(q.text), std::move(q.confirm), std::move(q.cancel),
                     std::move(on_answer));
  }
  void exit() override { app_.shell().quit(); }
  std::optional<Icon> default_icon() const override { return icon_; }

 private:
  GtkApp& app_;
  std::optional<Icon> icon_;
};

}  // namespace

std::shared_ptr<TrayPort> status_tray_port() { return std::make_shared<GtkTray>(); }
std::shared_ptr<Notifier> libnotify_notifier() { return std::make_shared<GtkNotifier>(); }

ShellPorts desktop_shell_ports(GtkApp& app) {
  return {status_tray_port(), libnotify_notifier(), std::make_shared<GtkDesktop>(app)};
}

}  // namespace mavren::app
