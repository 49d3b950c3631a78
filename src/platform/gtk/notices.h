// Desktop notifications (libnotify), native message dialogs (GTK) and global shortcuts (keybinder, X11).
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mavren::platform::gtk {

// Main thread, after gtk_init. `app_name` names the sender to the notification server.
void init_notifications(std::string_view app_name);
// Shows one notification; both texts are shown as they are (the body is escaped for a server that reads
// markup in it). Fails when no notification server answers. Main thread.
expected<void, std::string> show_notification(std::string_view summary, std::string_view body);

enum class DialogKind { info, warning, error };
// A modal message dialog over window-less parents; `on_answer(true)` for OK/Yes. Main thread; returns at once.
void ask(DialogKind kind, std::string_view title, std::string_view message, bool with_cancel,
         std::function<void(bool)> on_answer);
// Shows `message` in an error dialog and returns once the user has closed it; returns at once when no
// display can be opened. For a failed start, before the process ends: main thread, no main loop running.
void show_error_and_wait(std::string_view title, std::string_view message);
// A modal chooser of one existing local file; `on_answer` gets its path, or an empty text when the user
// cancelled. Main thread; returns at once.
void choose_file(std::string_view title, std::function<void(std::string)> on_answer);

// Global shortcuts. Main thread, after gtk_init; does nothing where keybinder cannot work (no X11 display).
void init_global_shortcuts();
bool global_shortcuts_available();
// Binds an accelerator such as "<Ctrl><Alt>r"; false when it cannot be grabbed. Main thread.
bool bind_global_shortcut(const std::string& accelerator, std::function<void()> handler);
void unbind_global_shortcut(const std::string& accelerator);

}  // namespace mavren::platform::gtk
