/*
 * Puts an item with an icon and a menu in the desktop's tray, and shows a warning dialog that
 * answers through a callback. Creation first checks that something on the desktop can show the
 * item, then fills it before making it active. Later changes are posted to the main loop, each
 * with its own share of the item's state, so that state lives until the last posted change is
 * done. The dialog is independent of the item: it does not block, it calls back at most once, and
 * a single pointer remembers the latest one so that it can be raised.
 */
#include "platform/gtk/status_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <filesystem>
#include <system_error>

#include "platform/gtk/main_loop.h"

namespace mavren::platform::gtk {

struct StatusTray::Impl {
  AppIndicator* indicator = nullptr;
  std::function<void(const std::string&)> on_entry;
  std::filesystem::path icon_dir;  // private folder of the icon files the host reads
  std::filesystem::path icon_file;
  unsigned icon_serial = 0;

  // Also runs when create gives up halfway, hence the tests for a missing indicator and folder.
  // The indicator's reference goes before the files it names, and the error code keeps remove_all
  // from throwing out of a destructor.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    std::error_code ignored;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ignored);
  }

  // Builds a whole new menu each time instead of changing the old one. An entry with an empty id
  // becomes a separator and its text is not used.
  void set_menu(const std::vector<TrayEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      if (!entry.id.empty()) {
        // The item keeps its own copy of the id, freed with the item, because `entries` need not
        // outlive this call.
        g_object_set_data_full(G_OBJECT(item), "mavren-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                           auto* self = static_cast<Impl*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "mavren-id"));
                           if (self->on_entry && id) self->on_entry(id);
                         }),
                         this);
      }
      // Menu items start hidden, and showing the menu does not show them.
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    // The indicator holds the menu from here on; the previous one goes with its reference.
    app_indicator_set_menu(indicator, GTK_MENU(menu));
  }

  // Hosts read icons by name: each image becomes a new file with a new name in the private folder, so that
  // the host sees the change, and the previous file goes.
  void set_icon(const TrayImage& image) {
    // A 22 x 22 image needs 22 * 22 * 4 = 1936 bytes. The product is computed in size_t so that
    // large sizes do not wrap in a narrower type; an image that does not match leaves the icon as
    // it was.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
      return;
    // The pixbuf borrows the pixels without copying, so `image` must live until the unref below.
    // Rows are width * 4 bytes with no padding.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    // Gives tray-1, tray-2 and so on. The number rises even when saving fails, in which case the
    // previous icon and its file stay in use.
    const std::string name = "tray-" + std::to_string(++icon_serial);
    const std::filesystem::path file = icon_dir / (name + ".png");
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return;
    // The name goes without ".png", as the host looks it up in icon_dir, the icon path given in
    // create. The old file is removed only after the switch.
    app_indicator_set_icon_full(indicator, name.c_str(), "");
    std::error_code ignored;
    if (!icon_file.empty()) std::filesystem::remove(icon_file, ignored);
    icon_file = file;
  }
};

namespace {

bool watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // Asks the bus itself, which starts no service. The call waits at most 2000 ms, and an error
  // counts as no watcher. It also takes over the floating parameters, so only the reply is freed
  // here.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool x11_tray_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  // GDK may run on Wayland even when built with X11 support; the X11 macros below are valid only
  // for an X11 display.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // A tray claims one selection per screen, so for screen 0 the name is _NET_SYSTEM_TRAY_S0. No
  // owner means no tray.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
#else
  return false;
#endif
}

}  // namespace

expected<std::unique_ptr<StatusTray>, std::string> StatusTray::create(TrayOptions options) {
  // Without a host the item would be registered with nobody, and whatever hides in it could not come back.
  if (!watcher_present() && !x11_tray_present())
    return make_unexpected("no StatusNotifierWatcher or system tray on this desktop");
  // Held by a shared_ptr from the start, so each early return below cleans up what has been made
  // so far.
  auto impl = std::make_shared<Impl>();
  gchar* dir = g_dir_make_tmp("mavren-tray-XXXXXX", nullptr);
  if (!dir) return make_unexpected("cannot make a folder for the tray icon");
  impl->icon_dir = dir;
  g_free(dir);
  impl->on_entry = std::move(options.on_entry);
  impl->indicator = app_indicator_new_with_path(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                impl->icon_dir.c_str());
  if (!impl->indicator) return make_unexpected("the tray item cannot be made");
  app_indicator_set_title(impl->indicator, options.title.c_str());
  if (options.icon) impl->set_icon(*options.icon);
  impl->set_menu(options.menu);
  // A new indicator starts passive; activating it last means it first appears with its title, icon
  // and menu in place.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<StatusTray>(new StatusTray(std::move(impl)));
}

StatusTray::~StatusTray() = default;

void StatusTray::set_menu(std::vector<TrayEntry> menu) {
  // Captures a share of Impl and not `this`, as the StatusTray may be destroyed before the main
  // loop runs the change. The same holds for the two setters below.
  post_to_main([impl = impl_, menu = std::move(menu)] { impl->set_menu(menu); });
}

void StatusTray::set_icon(TrayImage icon) {
  post_to_main([impl = impl_, icon = std::move(icon)] { impl->set_icon(icon); });
}

void StatusTray::set_title(std::string title) {
  post_to_main([impl = impl_, title = std::move(title)] { app_indicator_set_title(impl->indicator, title.c_str()); });
}

namespace {
GtkWidget* open_warning = nullptr;  // the warning dialog shown now; main thread only
}  // namespace

void ask_warning(std::string title, std::string text, std::string confirm, std::string cancel,
                 std::function<void(bool)> on_answer) {
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL, confirm.c_str(), GTK_RESPONSE_ACCEPT,
                         nullptr);
  // Pressing Enter straight away cancels, so confirming takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // Moved to the heap because the dialog outlives this call; the closure's destroy callback frees
  // it with the signal connection.
  auto* callback = new std::function<void(bool)>(std::move(on_answer));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* answer = static_cast<std::function<void(bool)>*>(data);
        // The running signal still holds the closure, so `answer` stays valid after this.
        // Destroying first also clears open_warning, so the callback may open another warning.
        gtk_widget_destroy(GTK_WIDGET(d));
        // The stored function is emptied before it is called, so a second response would find
        // nothing. Closing the window gives another response code and so counts as false.
        if (*answer) std::exchange(*answer, nullptr)(response == GTK_RESPONSE_ACCEPT);
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  open_warning = dialog;
  // The comparison matters when a second warning opens before the first is gone: the first one's
  // end must not clear the pointer to the newer one.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                     if (open_warning == d) open_warning = nullptr;
                   }),
                   nullptr);
  gtk_widget_show(dialog);
}

// Main thread only, as it reads open_warning without a lock; does nothing when no warning is
// shown.
void raise_warning() {
  if (open_warning) gtk_window_present(GTK_WINDOW(open_warning));
}

}  // namespace mavren::platform::gtk
