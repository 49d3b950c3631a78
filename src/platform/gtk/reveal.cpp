/*
 * Shows an item through the session bus's file manager, with the containing folder as fallback.
 * reveal_item makes the path absolute and checks that it exists, then show_items sends its URI; if
 * that fails for whatever reason, its error is dropped and the parent folder is opened instead.
 */
#include "platform/gtk/reveal.h"

#include <gio/gio.h>

#include <memory>
#include <system_error>

#include "platform/gtk/glib_error.h"

namespace mavren::platform::gtk {

namespace {

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};
using TextPtr = std::unique_ptr<gchar, GFree>;

// The path must be absolute, since g_filename_to_uri refuses a relative one.
expected<TextPtr, std::string> uri_of(const std::filesystem::path& path) {
  GErrorHolder error;
  TextPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out()));
  if (!uri) return unexpected(error.message_or("unknown error"));
  return uri;
}

expected<void, std::string> show_items(const char* uri, std::chrono::milliseconds timeout) {
  GErrorHolder error;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) return unexpected(error.message_or("unknown error"));
  const gchar* uris[] = {uri, nullptr};
  // The call consumes the floating argument tuple, so only the reply is released here. The timeout
  // goes in as milliseconds: five seconds become 5000.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, error.out());
  if (!reply) return unexpected(error.message_or("unknown error"));
  g_variant_unref(reply);
  return {};
}

}  // namespace

expected<void, std::string> reveal_item(const std::filesystem::path& item, std::chrono::milliseconds timeout) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(item, ec);
  // Only the error code matters: for a missing item it carries the system's reason, so neither the
  // bus nor the folder fallback is tried.
  if (!ec) (void)std::filesystem::status(absolute, ec);
  if (ec) return unexpected(ec.message());
  auto uri = uri_of(absolute);
  if (!uri) return unexpected(uri.error());
  if (show_items(uri->get(), timeout)) return {};
  auto folder = uri_of(absolute.parent_path());
  if (!folder) return unexpected(folder.error());
  GErrorHolder error;
  const bool opened = g_app_info_launch_default_for_uri(folder->get(), nullptr, error.out());
  if (!opened) return unexpected(error.message_or("unknown error"));
  return {};
}

}  // namespace mavren::platform::gtk
