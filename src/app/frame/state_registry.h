// The registry of shared state objects: one object per type, registered at start-up and alive until the
// process ends; commands and the shell look them up by type.
#pragma once
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace mavren::app {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers `state` as the object of type T. A second object of a registered type is a programming error
  // that ends the process. Any thread.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    if (!states_.emplace(std::type_index(typeid(T)), std::move(state)).second) {
      fail("a state object of this type is already registered: ", typeid(T));
    }
  }

  // The object of type T, or null when none is registered. Any thread.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object of type T. A missing registration is a programming error that ends the process with a message
  // naming the type. For code outside the command path, which relies on the start-up registrations.
  template <class T>
  std::shared_ptr<T> get() const {
    auto state = try_get<T>();
    if (!state) fail("no state object of this type is registered: ", typeid(T));
    return state;
  }

  // Releases every state object. Their destructors run outside the lock, since some join threads of their own.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> released;
    std::unique_lock lock(mutex_);
    released.swap(states_);
    lock.unlock();
  }

  // The readable name of a type, for messages.
  static std::string type_name(const std::type_info& type);

 private:
  [[noreturn]] static void fail(const char* what, const std::type_info& type);

  mutable std::shared_mutex mutex_;  // guards states_
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace mavren::app
