// The seven sign-in commands as tasks: each takes the session's turn (first come, first served, kept across
// network waits), runs its body on the blocking pool, gives the turn back and only then opens the browser.
// Failures arrive as the {code, message} record the page receives.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "logto/session.h"

namespace mavren::logto {

template <class T>
using CommandResult = expected<T, LogtoCommandError>;

// `runtime` and `state` must outlive the task.
asio::awaitable<CommandResult<void>> configure_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                       LogtoConfig config);
asio::awaitable<CommandResult<void>> sign_in_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                     SignInOptions options);
asio::awaitable<CommandResult<void>> handle_callback_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                             std::string url);
asio::awaitable<CommandResult<std::string>> get_access_token_command(Runtime& runtime,
                                                                     std::shared_ptr<LogtoState> state);
asio::awaitable<CommandResult<json::Value>> get_id_token_claims_command(Runtime& runtime,
                                                                        std::shared_ptr<LogtoState> state);
asio::awaitable<CommandResult<bool>> is_authenticated_command(Runtime& runtime, std::shared_ptr<LogtoState> state);
asio::awaitable<CommandResult<void>> sign_out_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                      std::optional<std::string> post_logout_redirect_uri);

}  // namespace mavren::logto
