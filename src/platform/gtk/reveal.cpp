#include "platform/gtk/reveal.h"

#include <gio/gio.h>

#include <memory>
#include <system_error>

namespace mavren::platform::gtk {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using TextPtr = std::unique_ptr<gchar, GFree>;

std::string message_of(GError* error) { return error ? error->message : "unknown error"; }

expected<TextPtr, std::string> uri_of(const std::filesystem::path& path) {
  GError* raw = nullptr;
  TextPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  ErrorPtr error(raw);
  if (!uri) return unexpected(message_of(error.get()));
  return uri;
}

expected<void, std::string> show_items(const char* uri, std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  if (!bus) return unexpected(message_of(error.get()));
  const gchar* uris[] = {uri, nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(timeout.count()), nullptr, &raw);
  error.reset(raw);
  if (!reply) return unexpected(message_of(error.get()));
  g_variant_unref(reply);
  return {};
}

}  // namespace

expected<void, std::string> reveal_item(const std::filesystem::path& item, std::chrono::milliseconds timeout) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(item, ec);
  if (!ec) (void)std::filesystem::status(absolute, ec);
  if (ec) return unexpected(ec.message());
  auto uri = uri_of(absolute);
  if (!uri) return unexpected(uri.error());
  if (show_items(uri->get(), timeout)) return {};
  auto folder = uri_of(absolute.parent_path());
  if (!folder) return unexpected(folder.error());
  GError* raw = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(folder->get(), nullptr, &raw);
  ErrorPtr error(raw);
  if (!opened) return unexpected(message_of(error.get()));
  return {};
}

}  // namespace mavren::platform::gtk
