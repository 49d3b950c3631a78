/*
 * Runs the session functions as coroutines. Each command packs its arguments into a lambda, and
 * locked() takes the session's turn, runs the lambda on the blocking pool and gives the turn back.
 * The outcome comes in layers: the outer one says whether the pool job itself failed, the inner
 * one what the session function answered, and the commands peel them in that order. Sign-in and
 * sign-out then open a browser page as a second pool job, outside the turn.
 */
#include "logto/commands.h"

#include <asio/use_awaitable.hpp>

#include "common/log.h"

namespace mavren::logto {
namespace {

// Passes a success through and turns a LogtoError into the code and message record. The void
// branch is needed because expected<void> holds no value to move.
template <class T>
CommandResult<T> to_command(expected<T, LogtoError> result) {
  if (!result) return unexpected(logto_error_to_command_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A failure of the pool job itself, told apart from session errors by the code "join".
LogtoCommandError join_failure(const JoinError& error) { return LogtoCommandError{"join", error.to_string()}; }

// Runs `body` on the blocking pool while holding the session's turn; the turn is released before this
// returns. `body` must be created on a line of its own (see runtime.h).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Joined<R>> locked(Runtime& runtime, LogtoState& state, F body) {
  SerialExecutor::Turn turn = co_await state.lock().acquire();
  Joined<R> result = co_await runtime.spawn_blocking(std::move(body), asio::use_awaitable);
  // Given back before co_return, so a browser opened by the caller does not hold up the next
  // command.
  turn.release();
  co_return result;
}

}  // namespace

asio::awaitable<CommandResult<void>> configure_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                       LogtoConfig config) {
  // The lambda holds its own shared_ptr, so the session lives as long as the pool job needs it. It
  // is mutable because config is moved out when it runs, which makes it good for one run.
  auto body = [state, config = std::move(config)]() mutable { return configure(*state, std::move(config)); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  co_return to_command(std::move(*done));
}

asio::awaitable<CommandResult<void>> sign_in_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                     SignInOptions options) {
  auto body = [state, options = std::move(options)] { return prepare_sign_in(*state, options); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  if (!*done) co_return unexpected(logto_error_to_command_error(done->error()));
  logger(kPluginLogTarget)->info("打开系统浏览器进行登录");
  // **done is the address to open: the first star passes the pool layer, the second the session
  // result.
  auto open = [state, url = std::move(**done)] { return open_in_browser(state->opener(), url); };
  auto opened = co_await runtime.spawn_blocking(std::move(open), asio::use_awaitable);
  if (!opened) co_return unexpected(join_failure(opened.error()));
  co_return std::move(*opened);
}

asio::awaitable<CommandResult<void>> handle_callback_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                             std::string url) {
  auto body = [state, url = std::move(url)] { return handle_callback(*state, url); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  // Logged before the move below, which may empty the error. Only the code word is written, not
  // the message.
  if (*done) logger(kPluginLogTarget)->info("登录回调处理成功");
  else logger(kPluginLogTarget)->warn("登录回调处理失败:{}", done->error().code());
  co_return to_command(std::move(*done));
}

asio::awaitable<CommandResult<std::string>> get_access_token_command(Runtime& runtime,
                                                                     std::shared_ptr<LogtoState> state) {
  auto body = [state] { return get_access_token(*state); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  co_return to_command(std::move(*done));
}

asio::awaitable<CommandResult<json::Value>> get_id_token_claims_command(Runtime& runtime,
                                                                        std::shared_ptr<LogtoState> state) {
  auto body = [state] { return get_id_token_claims(*state); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  co_return to_command(std::move(*done));
}

// The session function answers with a plain bool, so only the pool layer can fail and to_command
// is not needed.
asio::awaitable<CommandResult<bool>> is_authenticated_command(Runtime& runtime, std::shared_ptr<LogtoState> state) {
  auto body = [state] { return is_authenticated(*state); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  co_return *done;
}

asio::awaitable<CommandResult<void>> sign_out_command(Runtime& runtime, std::shared_ptr<LogtoState> state,
                                                      std::optional<std::string> post_logout_redirect_uri) {
  auto body = [state, uri = std::move(post_logout_redirect_uri)] { return prepare_sign_out(*state, uri); };
  auto done = co_await locked(runtime, *state, std::move(body));
  if (!done) co_return unexpected(join_failure(done.error()));
  if (!*done) co_return unexpected(logto_error_to_command_error(done->error()));
  // An empty optional means there is no page to open, and the command has succeeded already.
  if (!**done) co_return CommandResult<void>{};
  auto open = [state, url = std::move(***done)] { return open_in_browser(state->opener(), url); };
  auto opened = co_await runtime.spawn_blocking(std::move(open), asio::use_awaitable);
  // The command succeeds whatever the browser does; a page that fails to open leaves only a
  // warning.
  if (opened && !*opened) logger(kPluginLogTarget)->warn("打开结束会话页面失败:{}", opened->error().message);
  co_return CommandResult<void>{};
}

}  // namespace mavren::logto
