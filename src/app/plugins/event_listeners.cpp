/*
 * Keeps the page callbacks in one vector, in the order they were registered. Each method holds the
 * mutex for its whole length, so an id and its entry are made together. Lookups return copies, so
 * a later removal does not disturb a list already handed out.
 */
#include "app/plugins/event_listeners.h"

#include <algorithm>

namespace mavren::app {

std::uint32_t EventListeners::listen(std::string window, std::string event, std::uint32_t handler) {
  std::lock_guard lock(mutex_);
  const std::uint32_t id = next_id_++;
  listeners_.push_back({std::move(window), std::move(event), handler, id});
  return id;
}

bool EventListeners::unlisten(std::string_view window, std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    // All three must match, so knowing an id is not enough to remove another window's entry.
    return l.id == id && l.window == window && l.event == event;
  });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

std::vector<EventListeners::Listener> EventListeners::of(std::string_view event, std::string_view window) const {
  std::lock_guard lock(mutex_);
  std::vector<Listener> found;
  for (const auto& l : listeners_) {
    if (l.event == event && (window.empty() || l.window == window)) found.push_back(l);
  }
  return found;
}

bool is_event_name(std::string_view name) {
  // The empty test is needed because all_of is true for an empty range.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace mavren::app
