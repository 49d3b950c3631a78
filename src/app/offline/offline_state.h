// The offline workspace's shared state object: the signed-in user's open workspace, or none. Registered at
// start-up with none; the offline commands open and close workspaces. It is also the session source of the
// upload-queue commands.
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "app/frame/session_source.h"

namespace mavren::app {

class OfflineState final : public SessionSource {
 public:
  // The user whose workspace is open, or none. Takes the lock only while reading. Any thread.
  std::optional<std::string> current_user_id() const override {
    std::lock_guard lock(mutex_);
    return user_id_;
  }
  // No workspace can be open yet, so every session id is refused as "nobody signed in".
  expected<std::string, CommandError> check_session(std::string_view) const override {
    return unexpected(offline_no_user_error());
  }

 private:
  mutable std::mutex mutex_;  // guards user_id_
  std::optional<std::string> user_id_;
};

}  // namespace mavren::app
