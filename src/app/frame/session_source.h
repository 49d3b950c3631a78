// Who is signed in, as the commands over the user's recordings, uploads and caches see it. The offline
// workspace implements it; tests script it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/command_error.h"
#include "common/result.h"

namespace mavren::app {

// What the commands over the user's data need of the offline workspace: who is signed in, and whether a session id
// the page hands over is still the current one. Implementations are called on the main thread and must
// answer at once.
class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The id of the signed-in user whose offline workspace is open; none when nobody is signed in.
  virtual std::optional<std::string> current_user_id() const = 0;
  // The user id of the open session whose id equals `session_id` byte for byte; otherwise the command error
  // {"offline.no_user", "尚未登录,离线副本不可用"} (no workspace open) or {"offline.stale_session", "离线会话已切换"}.
  virtual expected<std::string, CommandError> check_session(std::string_view session_id) const = 0;
};

// The session source while no offline workspace is open: nobody is signed in.
class NobodySignedIn final : public SessionSource {
 public:
  std::optional<std::string> current_user_id() const override { return std::nullopt; }
  expected<std::string, CommandError> check_session(std::string_view session_id) const override;
};

// Command errors of the session check, for SessionSource implementations.
CommandError offline_no_user_error();
CommandError offline_stale_session_error();

}  // namespace mavren::app
