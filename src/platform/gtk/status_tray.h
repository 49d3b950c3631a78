// The tray icon as a StatusNotifierItem (libayatana-appindicator) with a GTK menu, and a two-button question
// dialog. The tray's updates may come from any thread: they are posted to the main loop, never waited for.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace mavren::platform::gtk {

// One menu entry; an empty id is a separator.
struct TrayEntry {
  std::string id;
  std::string text;
  bool enabled = true;
};

// RGBA, 4 bytes per pixel, rows top to bottom.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct TrayOptions {
  std::string id;  // the item's id on the bus
  std::vector<TrayEntry> menu;
  std::string title;  // what hosts show as the tooltip
  std::optional<TrayImage> icon;
  std::function<void(const std::string& id)> on_entry;  // main thread
};

class StatusTray {
 public:
  // Registers the item. Error: no tray host on this desktop (neither a StatusNotifierWatcher on the session
  // bus nor an X11 system tray), or the item cannot be made. Main thread, after gtk_init.
  static expected<std::unique_ptr<StatusTray>, std::string> create(TrayOptions options);
  ~StatusTray();
  StatusTray(const StatusTray&) = delete;
  StatusTray& operator=(const StatusTray&) = delete;

  // Any thread; posted to the main loop.
  void set_menu(std::vector<TrayEntry> menu);
  void set_icon(TrayImage icon);
  void set_title(std::string title);

  struct Impl;

 private:
  explicit StatusTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A warning dialog with a confirming and a cancelling button; returns at once. `on_answer(true)` only for the
// confirming button; closing the dialog answers false. Main thread.
void ask_warning(std::string title, std::string text, std::string confirm, std::string cancel,
                 std::function<void(bool)> on_answer);
// Brings the warning dialog that is open to the front and gives it the focus; nothing when none is. Main thread.
void raise_warning();

}  // namespace mavren::platform::gtk
