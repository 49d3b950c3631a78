// Recording fakes of the shell's ports, for tests: what was asked of the tray, the notifier and the desktop.
#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/shell_ports.h"

namespace mavren::app::testing {

class RecordedTray final : public TrayPort {
 public:
  expected<void, std::string> create(TrayIconSpec tray_item) override {
    std::lock_guard lock(mutex_);
    if (refuse_) return unexpected(*refuse_);
    created_ = true;
    menus_.push_back(tray_item.menu);
    tooltips_.push_back(tray_item.tooltip);
    if (tray_item.icon) icons_.push_back(*tray_item.icon);
    tray_item_ = std::move(tray_item);
    return {};
  }
  bool exists() const override {
    std::lock_guard lock(mutex_);
    return created_;
  }
  void set_menu(TrayMenu menu) override {
    std::lock_guard lock(mutex_);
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

class RecordedDesktop final : public DesktopPort {
 public:
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown_main_;
  }
  bool main_window_in_front() const override {
    std::lock_guard lock(mutex_);
    return in_front_;
  }
  void ask_quit(QuitQuestion question, std::function<void(bool)> on_answer) override {
    std::lock_guard lock(mutex_);
    questions_.push_back(std::move(question));
    answer_ = std::move(on_answer);
  }
  void exit() override {
    std::lock_guard lock(mutex_);
    ++exits_;
  }
  std::optional<Icon> default_icon() const override {
    std::lock_guard lock(mutex_);
    return icon_;
  }

  void set_in_front(bool in_front) {
    std::lock_guard lock(mutex_);
    in_front_ = in_front;
  }
  void set_icon(std::optional<Icon> icon) {
    std::lock_guard lock(mutex_);
    icon_ = std::move(icon);
  }
  // Gives the user's answer to the last question.
  void answer(bool confirmed) {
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
  std::vector<QuitQuestion> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  mutable std::mutex mutex_;
  bool in_front_ = false;
  std::optional<Icon> icon_;
  int shown_main_ = 0;
  int exits_ = 0;
  std::vector<QuitQuestion> questions_;
  std::function<void(bool)> answer_;
};

}  // namespace mavren::app::testing
