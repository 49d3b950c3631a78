// Revealing an item through a file manager on a private D-Bus session: a stand-in file manager owns
// org.freedesktop.FileManager1 on that bus and records what it is asked to show.
#include "platform/gtk/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/xvfb.h"

namespace mavren::platform::gtk {
namespace {

constexpr char kInterface[] = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// Serves ShowItems on its own thread and main context until it goes.
class FakeFileManager {
 public:
  // Returns only once serve has finished its setup, so a call made afterwards does not race the
  // registration.
  explicit FakeFileManager(const std::string& bus_address) {
    thread_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_; });
  }
  // The flag is set before the wakeup; the other way round, the loop could wake, find it unset and
  // block again.
  ~FakeFileManager() {
    stop_ = true;
    if (context_) g_main_context_wakeup(context_);
    thread_.join();
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    // The iterator is allocated and must be freed, while "&s" borrows its string from the
    // parameters. The URIs below are borrowed too, and push_back copies them.
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      std::lock_guard lock(fm->mutex_);
      fm->shown_.push_back(uri);
    }
    g_variant_iter_free(uris);
    // The answer ends the caller's blocking call. It is sent after the URIs are recorded, so a
    // test that reads shown() once reveal_item has returned finds them.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address) {
    context_ = g_main_context_new();
    // Registered objects get their calls in the context that is thread-default at registration.
    // Without this push they would go to the global default context, which this thread does not
    // iterate.
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
    if (bus) {
      // Registered before the name is requested, so whoever finds the name on the bus also finds
      // the object behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (owned) g_variant_unref(owned);
    }
    {
      // Set even when the connection failed, since the constructor would otherwise wait forever;
      // the test's expectations then show the failure.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  // Written by the serving thread before it sets ready_ under the mutex, which the constructor
  // waits for, so the destructor sees the value.
  GMainContext* context_ = nullptr;
  // Atomic because the serving loop reads it without taking the mutex.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards ready_ and shown_
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<std::string> shown_;
};

// Objects go in reverse order of declaration: the manager's thread ends first, then the folder is
// removed, and the session goes last.
TEST(RevealSystem, TheFileManagerIsAskedToShowTheItemAndAMissingItemFails) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  std::string pattern = (std::filesystem::temp_directory_path() / "mavren-reveal-XXXXXX").string();
  // Replaces the X characters in place, so pattern holds the real folder name from here on.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir_path(pattern);
  struct Cleanup {
    std::filesystem::path path;
    // Runs also when a failed ASSERT leaves the test early.
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{dir_path};
  // The space checks the escaping: it must reach the file manager as "%20".
  const auto item = dir_path / "mixed wav.wav";
  std::ofstream(item) << "x";

  FakeFileManager manager(session.value()->bus_address());
  ASSERT_TRUE(reveal_item(item));
  EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + dir_path.string() + "/mixed%20wav.wav"});

  auto missing = reveal_item(dir_path / "gone.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  // Still the one entry from the first call: the missing item failed before the bus was asked.
  EXPECT_EQ(manager.shown().size(), 1u);
}

}  // namespace
}  // namespace mavren::platform::gtk
