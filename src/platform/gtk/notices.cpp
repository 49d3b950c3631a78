/*
 * Reaches the user through the desktop with notifications, dialogs and system-wide key
 * combinations. The dialogs of ask and choose_file return before the user answers, so their
 * callback moves to the heap and belongs to the signal connection, which deletes it. Shortcuts
 * share state: an X event filter tracks held keys and sets press_repeated, which the keybinder
 * callback reads, while shortcut_handlers owns the functions keybinder points to. Without
 * init_notifications, show_notification fails; without a successful init_global_shortcuts,
 * bind_global_shortcut does.
 */
#include "platform/gtk/notices.h"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libnotify/notify.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <map>
#include <memory>
#include <set>

#include "platform/gtk/glib_error.h"

namespace mavren::platform::gtk {
namespace {
bool shortcuts_ready = false;
// Keyed by accelerator. Each function is boxed because keybinder keeps its raw address, which must
// stay the same when the owning pointer moves into the map.
std::map<std::string, std::unique_ptr<std::function<void()>>> shortcut_handlers;
// A combination held down repeats its key's press (the toolkit asks the server for repeats without releases
// between them) until the key is let go; it acts once. Whether the press being handled is such a repeat.
bool press_repeated = false;

#ifdef GDK_WINDOWING_X11
// The keys of grabbed combinations held down now. The grab that a press starts lasts until the key's
// release, which therefore reaches the root window as well.
std::set<unsigned> held_keys;

// Sees native events before GDK translates them. Press, press, release, press of one key sets
// press_repeated to false, true, (unchanged), false: insert reports whether the keycode was new,
// and the release erases it.
GdkFilterReturn track_held_keys(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(native);
  if (event->type == KeyPress) press_repeated = !held_keys.insert(event->xkey.keycode).second;
  else if (event->type == KeyRelease) held_keys.erase(event->xkey.keycode);
  // The event must travel on, or keybinder's filter would not get it.
  return GDK_FILTER_CONTINUE;
}
#endif
}  // namespace

void init_notifications(std::string_view app_name) {
  if (!notify_is_initted()) notify_init(std::string(app_name).c_str());
}

namespace {

// A server that reads markup in the body would take a text's "<b>" or bare "&" as markup; the summary is plain
// text for every server.
bool server_reads_body_markup() {
  // The list and its strings belong to the caller, so both are freed. A null list, as on a failed
  // query, counts as no markup support.
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* cap = caps; cap; cap = cap->next) {
    found = found || g_strcmp0(static_cast<const char*>(cap->data), "body-markup") == 0;
  }
  g_list_free_full(caps, g_free);
  return found;
}

// Works on the original characters one by one, so the "&" of an entity it has just written is not
// escaped again: "a<b&c" becomes "a&lt;b&amp;c".
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

expected<void, std::string> show_notification(std::string_view summary, std::string_view body) {
  if (!notify_is_initted()) return make_unexpected("notifications are not set up");
  const std::string shown_body = server_reads_body_markup() ? escape_markup(body) : std::string(body);
  NotifyNotification* note = notify_notification_new(std::string(summary).c_str(), shown_body.c_str(), nullptr);
  GErrorHolder error;
  // The outcome is kept in a variable so that the note can be released on both paths before the
  // error is read.
  bool shown = notify_notification_show(note, error.out());
  g_object_unref(note);
  if (!shown) return make_unexpected(error.message_or("the notification was not shown"));
  return {};
}

// The dialog stays up after this returns; its response handler destroys it and then reports the
// answer.
void ask(DialogKind kind, std::string_view title, std::string_view message, bool with_cancel,
         std::function<void(bool)> on_answer) {
  GtkMessageType type = kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                        : kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
  // The message goes in as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                             with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  auto* callback = new std::function<void(bool)>(std::move(on_answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(bool)>*>(data);
        // Destroying the dialog drops the connection, but the running closure is still referenced,
        // so cb lives until this handler returns. The dialog is gone before the answer runs, which
        // may therefore open another one.
        gtk_widget_destroy(GTK_WIDGET(d));
        // Closing the dialog by its window frame gives a different response, so it counts as false
        // even when OK is the only button.
        if (*cb) (*cb)(response == GTK_RESPONSE_OK);
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

void show_error_and_wait(std::string_view title, std::string_view message) {
  // Unlike gtk_init, this returns false instead of ending the program when no display opens.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Runs a nested main loop until the dialog gets a response.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void choose_file(std::string_view title, std::function<void(std::string)> on_answer) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(std::string(title).c_str(), nullptr,
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  auto* callback = new std::function<void(std::string)>(std::move(on_answer));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* cb = static_cast<std::function<void(std::string)>*>(data);
        std::string path;
        if (response == GTK_RESPONSE_ACCEPT) {
          // A null name leaves the path empty, so the caller sees the same answer as for a cancel.
          if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            path = name;
            g_free(name);
          }
        }
        if (*cb) (*cb)(std::move(path));
        // The native chooser is no widget that the toolkit destroys: this gives up the reference
        // taken at creation, which kept it alive while shown. It comes last because the chooser is
        // used above.
        g_object_unref(d);
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(std::string)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void init_global_shortcuts() {
#ifdef GDK_WINDOWING_X11
  if (shortcuts_ready) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    // Added first, so it runs before keybinder's own filter runs the handlers.
    gdk_window_add_filter(gdk_get_default_root_window(), &track_held_keys, nullptr);
    keybinder_init();
    shortcuts_ready = true;
  }
#endif
}

bool global_shortcuts_available() { return shortcuts_ready; }

// Replaces the accelerator's earlier handler. The old one is unbound first, so when the new grab
// fails the accelerator is left with none.
bool bind_global_shortcut(const std::string& accelerator, std::function<void()> handler) {
  if (!shortcuts_ready) return false;
  unbind_global_shortcut(accelerator);
  auto boxed = std::make_unique<std::function<void()>>(std::move(handler));
  bool bound = keybinder_bind(
      accelerator.c_str(),
      +[](const char*, void* data) {
        // The filter has already set press_repeated for this same key press, so holding the
        // combination down runs the handler once.
        if (!press_repeated) (*static_cast<std::function<void()>*>(data))();
      },
      boxed.get());
  // Moving the pointer keeps the function at the address given to keybinder. After a failed bind
  // the box is simply freed on return.
  if (bound) shortcut_handlers[accelerator] = std::move(boxed);
  return bound;
}

void unbind_global_shortcut(const std::string& accelerator) {
  auto it = shortcut_handlers.find(accelerator);
  if (it == shortcut_handlers.end()) return;
  // Keybinder must let go of the function's address before the erase frees the function; an
  // accelerator not in the map has already returned.
  keybinder_unbind_all(accelerator.c_str());
  shortcut_handlers.erase(it);
}

}  // namespace mavren::platform::gtk
