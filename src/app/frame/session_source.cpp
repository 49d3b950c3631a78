/*
 * Builds the two session errors in one place, so that implementations of the check report
 * identical codes; with nobody signed in, the id is ignored.
 */
#include "app/frame/session_source.h"

namespace mavren::app {

CommandError offline_no_user_error() { return CommandError::make("offline.no_user", "尚未登录,离线副本不可用"); }

CommandError offline_stale_session_error() { return CommandError::make("offline.stale_session", "离线会话已切换"); }

expected<std::string, CommandError> NobodySignedIn::check_session(std::string_view) const {
  return make_unexpected(offline_no_user_error());
}

}  // namespace mavren::app
