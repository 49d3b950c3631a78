// The page handlers that listen for events through the event plugin: which window's page, which event, and
// the number of the page's callback to call. Registered as one state object; the shell's event delivery
// reads it beside the pages' own listeners.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mavren::app {

class EventListeners {
 public:
  struct Listener {
    std::string window;
    std::string event;
    std::uint32_t handler = 0;  // the page's callback number
    std::uint32_t id = 0;       // this registration, as the page removes it
    friend bool operator==(const Listener&, const Listener&) = default;
  };

  // Any thread. Gives the new registration's id (from 1, never reused).
  std::uint32_t listen(std::string window, std::string event, std::uint32_t handler);
  // Removes registration `id` of `event` in `window`; false when there is none.
  bool unlisten(std::string_view window, std::string_view event, std::uint32_t id);
  // The registrations for `event`, in registration order: every window's when `window` is empty.
  std::vector<Listener> of(std::string_view event, std::string_view window = {}) const;

 private:
  mutable std::mutex mutex_;  // guards listeners_, next_id_
  std::vector<Listener> listeners_;
  std::uint32_t next_id_ = 1;
};

// Event names are made of letters, digits and "-", "/", ":", "_" only, and are not empty.
bool is_event_name(std::string_view name);

}  // namespace mavren::app
