// Recording fakes of the shell's ports, for tests: what was asked of the tray, the notifier and the desktop.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/shell_ports.h"

namespace mavren::app::testing {

// Keeps each menu, tooltip and icon in the order given, those passed to create included, so a test
// can read the tray's history. The mutex is there because the port may be called from any thread.
class RecordedTray final : public TrayPort {
 public:
  expected<void, std::string> create(TrayIconSpec tray_item) override {
    std::lock_guard lock(mutex_);
    // A refused creation returns before anything is recorded, and the tray goes on saying that it
    // does not exist.
    if (refuse_) return unexpected(*refuse_);
    created_ = true;
    menus_.push_back(tray_item.menu);
    tooltips_.push_back(tray_item.tooltip);
    // Only a real icon is recorded, so the icon list can be shorter than the lists of menus and
    // tooltips.
    if (tray_item.icon) icons_.push_back(*tray_item.icon);
    // Moved last, as the lines above still read its fields.
    tray_item_ = std::move(tray_item);
    return {};
  }
  bool exists() const override {
    std::lock_guard lock(mutex_);
    return created_;
  }
  void set_menu(TrayMenu menu) override {
    std::lock_guard lock(mutex_);
    // Only the history grows; the menu inside tray_item() stays the one given to create.
    menus_.push_back(std::move(menu));
  }
  void set_icon(Icon icon) override {
    std::lock_guard lock(mutex_);
    icons_.push_back(std::move(icon));
  }
  void set_tooltip(std::string tooltip) override {
    std::lock_guard lock(mutex_);
    tooltips_.push_back(std::move(tooltip));
  }

  // Makes later create calls fail with this reason. It takes no lock, so it belongs in the set-up,
  // before other threads use the tray.
  void refuse(std::string reason) { refuse_ = std::move(reason); }
  std::vector<TrayMenu> menus() const {
    std::lock_guard lock(mutex_);
    return menus_;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }
  std::vector<Icon> icons() const {
    std::lock_guard lock(mutex_);
    return icons_;
  }
  // Gives access to the callbacks handed to create, so a test can play a menu choice or a click.
  // Before a successful create they are empty, and calling an empty std::function throws.
  TrayIconSpec& tray_item() { return tray_item_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refuse_;
  bool created_ = false;
  TrayIconSpec tray_item_;
  std::vector<TrayMenu> menus_;
  std::vector<std::string> tooltips_;
  std::vector<Icon> icons_;
};

// Keeps title and body of each notification, in order; nothing is displayed.
class RecordedNotifier final : public Notifier {
 public:
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    shown_.emplace_back(std::move(title), std::move(body));
  }
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// Runs the UI-thread tasks at once and keeps the windows as plain records: `main` exists from the start,
// `widget` once created. Every window command is logged as a line ("hide widget", "size widget 56x56", ...).
class RecordedDesktop final : public DesktopPort {
 public:
  struct Window {
    WindowView view;
    PixelPoint position;
    PixelSize size;  // physical
  };

  // `main` starts visible but not focused, 1200x800 at the origin.
  RecordedDesktop() { windows_["main"] = Window{{true, false, false, false, false}, {0, 0}, {1200, 800}}; }

  // Runs the task without holding the mutex, so the task may call back into this desktop; the
  // mutex is not recursive.
  void on_ui(std::function<void()> task) override { task(); }
  // Counted and logged only: the record of `main` keeps its view, and main_window_in_front() does
  // not change.
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown_main_;
    log_.push_back("show_main");
  }
  // Answers what set_in_front() last said, whatever the window records hold.
  bool main_window_in_front() const override {
    std::lock_guard lock(mutex_);
    return in_front_;
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) != 0;
  }
  std::optional<WindowView> window_view(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second.view;
  }
  void hide_window(std::string_view label) override {
    command("hide", label, [](Window& w) { w.view.visible = false; });
  }
  void show_window(std::string_view label) override {
    command("show", label, [](Window& w) { w.view.visible = true; });
  }
  std::optional<PixelPoint> outer_position(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    // An unknown window and switched-off queries look the same to the caller. has_window() and
    // window_view() go on answering while queries fail.
    if (it == windows_.end() || fail_queries_) return std::nullopt;
    return it->second.position;
  }
  std::optional<PixelSize> inner_size(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || fail_queries_) return std::nullopt;
    return it->second.size;
  }
  void set_position(std::string_view label, PixelPoint p) override {
    command("move", label, [p](Window& w) { w.position = p; }, std::to_string(p.x) + "," + std::to_string(p.y));
  }
  void set_physical_size(std::string_view label, PixelSize s) override {
    command("size", label, [s](Window& w) { w.size = s; }, dims(s));
  }
  // The log line keeps the logical size while the record gets the physical one, fractions cut off:
  // 56x56 at scale 1.5 is logged as 56x56 and stored as 84x84. An unknown scale counts as 1.
  void set_logical_size(std::string_view label, PixelSize s) override {
    const double scale = scale_.value_or(1.0);
    command("size", label, [s, scale](Window& w) {
      w.size = {static_cast<std::uint32_t>(s.width * scale), static_cast<std::uint32_t>(s.height * scale)};
    }, dims(s));
  }
  // The limits are logged but not applied to the stored size. A missing one reads "none", as in
  // "limits widget 56x56 none".
  void set_size_limits(std::string_view label, std::optional<PixelSize> min, std::optional<PixelSize> max) override {
    command("limits", label, [](Window&) {}, (min ? dims(*min) : "none") + " " + (max ? dims(*max) : "none"));
  }
  // One scale serves all windows, so the label is not looked at, not even for a window that does
  // not exist.
  std::optional<double> scale_factor(std::string_view) const override {
    std::lock_guard lock(mutex_);
    return scale_;
  }
  expected<void, std::string> create_widget_window(PixelSize size) override {
    std::lock_guard lock(mutex_);
    // Logged before the refusal is checked, so a failed attempt leaves a line in the log but no
    // window.
    log_.push_back("create widget " + dims(size));
    if (refuse_widget_) return unexpected(*refuse_widget_);
    windows_["widget"] = Window{{false, false, false, false, false}, {0, 0}, size};
    return {};
  }
  bool pointer_button_held() const override { return false; }
  std::vector<MonitorRect> monitor_rects() const override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }
  std::vector<MonitorRect> monitor_work_areas() const override {
    std::lock_guard lock(mutex_);
    // Without work areas of their own, the monitors' full areas stand in, as if there were no
    // panels.
    return work_areas_ ? *work_areas_ : monitors_;
  }
  // The callback is held until answer() is called. A further question replaces it, while
  // questions_ keeps both questions.
  void ask_quit(QuitQuestion question, std::function<void(bool)> on_answer) override {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(question));
    answer_ = std::move(on_answer);
  }
  void raise_quit_question() override {
    std::lock_guard lock(mutex_);
    ++raised_;
  }
  void exit() override {
    std::lock_guard lock(mutex_);
    ++exits_;
  }
  std::optional<Icon> default_icon() const override {
    std::lock_guard lock(mutex_);
    return icon_;
  }
  expected<std::filesystem::path, std::string> log_folder() const override {
    std::lock_guard lock(mutex_);
    return log_folder_;
  }
  expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal, so opened() lists attempts and not only successes.
    opened_.push_back(folder);
    if (refuse_open_) return unexpected(*refuse_open_);
    return {};
  }

  void set_in_front(bool in_front) {
    std::lock_guard lock(mutex_);
    in_front_ = in_front;
  }
  void set_icon(std::optional<Icon> icon) {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
  }
  void set_monitors(std::vector<MonitorRect> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  // Work areas apart from the monitors' full areas; none: the same.
  void set_work_areas(std::optional<std::vector<MonitorRect>> areas) {
    std::lock_guard lock(mutex_);
    work_areas_ = std::move(areas);
  }
  void set_scale(std::optional<double> scale) {
    std::lock_guard lock(mutex_);
    scale_ = scale;
  }
  // Adds the window or replaces its whole record, without a log line.
  void set_window(const std::string& label, Window window) {
    std::lock_guard lock(mutex_);
    windows_[label] = window;
  }
  void remove_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // Makes outer_position() and inner_size() answer none, as for a window whose geometry cannot be
  // read.
  void fail_queries(bool fail) {
    std::lock_guard lock(mutex_);
    fail_queries_ = fail;
  }
  void refuse_widget(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    refuse_widget_ = std::move(reason);
  }
  void set_log_folder(expected<std::filesystem::path, std::string> folder) {
    std::lock_guard lock(mutex_);
    log_folder_ = std::move(folder);
  }
  void refuse_open(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    refuse_open_ = std::move(reason);
  }
  std::optional<Window> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }
  // Gives the user's answer to the last question.
  void answer(bool confirmed) {
    // The callback is taken out under the lock but called after it is released, since it may call
    // exit() or another member that locks the same mutex and would then deadlock. Taking it out
    // also means that a second answer() does nothing.
    std::function<void(bool)> on_answer;
    {
      std::lock_guard lock(mutex_);
      on_answer = std::exchange(answer_, nullptr);
    }
    if (on_answer) on_answer(confirmed);
  }
  int shown_main() const {
    std::lock_guard lock(mutex_);
    return shown_main_;
  }
  int exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  int raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
  }
  std::vector<QuitQuestion> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  // The window commands so far, and forgets them.
  std::vector<std::string> take_log() {
    std::lock_guard lock(mutex_);
    // Reading empties the log, so each call returns only the lines since the one before.
    return std::exchange(log_, {});
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  static std::string dims(PixelSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }
  // Shared path of the window commands: finds the window, applies the change and logs "verb label
  // detail", the detail left out when empty. For an unknown window nothing is changed or logged,
  // in keeping with the port's rule. The change runs under the lock, so it must not call a locking
  // member.
  template <class F>
  void command(const char* verb, std::string_view label, F&& change, const std::string& detail = "") {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return;
    change(it->second);
    log_.push_back(std::string(verb) + " " + std::string(label) + (detail.empty() ? "" : " " + detail));
  }

  // Mutable so that the const getters can lock it too; they return copies, which stay valid after
  // the lock is gone.
  mutable std::mutex mutex_;
  bool in_front_ = false;
  std::optional<Icon> icon_;
  std::map<std::string, Window> windows_;
  std::vector<MonitorRect> monitors_;
  std::optional<std::vector<MonitorRect>> work_areas_;
  // At 1.0 logical and physical sizes are equal until a test sets another scale; none plays a
  // scale that cannot be read.
  std::optional<double> scale_ = 1.0;
  bool fail_queries_ = false;
  std::optional<std::string> refuse_widget_;
  // Starts as an error, so a test that needs a log folder has to set one first.
  expected<std::filesystem::path, std::string> log_folder_ = unexpected(std::string("no log folder"));
  std::optional<std::string> refuse_open_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::string> log_;
  int shown_main_ = 0;
  int exits_ = 0;
  int raised_ = 0;
  std::vector<QuitQuestion> questions_;
  std::function<void(bool)> answer_;
};

}  // namespace mavren::app::testing
