// Internal to the GTK shell: the record of one window (its toolkit objects, the place it goes back to, the
// facts other threads read) and the helper that finds a window's toolkit objects by label.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/shell.h"

namespace mavren::platform::gtk {

struct Shell::Window {
  Shell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  int x = 0, y = 0, width = 0, height = 0;
  // The last button press in the page, for a drag the page asks for: button, root position, time.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  // The press held now is a double click's second one: a drag the first press asked for, reaching the shell
  // late, must not take it (the window manager would swallow the double click).
  bool press_repeated = false;
  // Where the window goes when it is shown again, in the toolkit's units (the frame's top-left corner): GTK
  // forgets a hidden window's position and lets the window manager choose one. The place the window manager
  // gave it when it was mapped, or the last move since.
  std::optional<std::pair<int, int>> place;
  // Shown and not yet mapped: the window manager's placement of the window is not a move or resize of the
  // user's, so it raises no event (and saves no bounds); it becomes the window's place once mapped.
  bool placing = false;
  // On every workspace: asked again at each show, as the toolkit drops it when the window manager withdraws
  // the hidden window.
  bool sticky = false;
  // A size or place asked for while the window is maximized, or about to be: the window manager would drop
  // it, so it is kept and given to the window when it leaves that state. Toolkit units.
  bool maximize_asked = false;
  std::optional<std::pair<int, int>> normal_size, normal_place;
  std::vector<GtkWidget*> grips;  // the resize edges; hidden while the window is maximized or full screen
  std::atomic<bool> visible{false}, minimized{false}, maximized{false}, fullscreen{false}, focused{false};
  // When the page's web process ended without being asked to (monotonic microseconds), recent ones only.
  std::vector<gint64> page_deaths;
};

// Runs `f(window, view)` for the window `label`, outside the lock; nothing for an unknown label.
template <typename F>
void with_window(const std::map<std::string, std::unique_ptr<Shell::Window>, std::less<>>& windows,
                 std::mutex& mutex, std::string_view label, F&& f) {
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return;
    widget = it->second->window;
    view = it->second->view;
  }
  f(GTK_WINDOW(widget), view);
}

}  // namespace mavren::platform::gtk
