// Handing work to the GLib main loop that the main thread runs.
#pragma once
#include <functional>

namespace mavren::platform::gtk {

// Queues `task` on the default GLib main context and returns at once: never waits for it and never runs it
// inline, even on the main thread. Any thread. Tasks posted from one thread run in the order posted.
void post_to_main(std::function<void()> task);

// Records the calling thread as the main thread (the one that will run the main loop). Call once, early.
void mark_main_thread();

// True on the thread recorded by mark_main_thread.
bool on_main_thread();

}  // namespace mavren::platform::gtk
