/*
 * Passes closures from other threads to the default GLib context and remembers which thread is the
 * main one.
 */
#include "platform/gtk/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace mavren::platform::gtk {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}

void post_to_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  // An idle source starts at a lower priority, where busier sources could keep it waiting.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // The context takes its own reference, so the unref below leaves the source alive until it has
  // run.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

}  // namespace mavren::platform::gtk
