/*
 * Connects the page's sign-in commands to the logto library. Each handler is a coroutine that
 * passes the shared LogtoState and the decoded arguments to one logto command, awaits it and
 * converts the outcome with page_answer. make_table joins every handler to its prefixed name and
 * argument sources, and invoke_logto_plugin hands a call to that table, which is built on first
 * use.
 */
#include "app/signin/logto_plugin.h"

#include <memory>
#include <optional>
#include <string>

#include "logto/commands.h"

namespace mavren::app {
namespace {

using logto::LogtoState;
using Shared = std::shared_ptr<LogtoState>;

// Carries a logto result over to the table's result type: a value passes through, and an error
// keeps its code and message.
template <class T>
expected<T, CommandError> page_answer(logto::CommandResult<T> result) {
  if (!result) return unexpected(CommandError::make(std::move(result.error().code), std::move(result.error().message)));
  // A void result has no value to move out, so the two cases need separate branches at compile
  // time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The state and the arguments are taken by value because the coroutine frame must own them while
// it is suspended. `app` is only a reference and has to outlive the task.
asio::awaitable<expected<void, CommandError>> configure(AppHandle& app, Shared state, logto::LogtoConfig config) {
  co_return page_answer(co_await logto::configure_command(app.runtime(), std::move(state), std::move(config)));
}

asio::awaitable<expected<void, CommandError>> sign_in(AppHandle& app, Shared state, logto::SignInOptions options) {
  co_return page_answer(co_await logto::sign_in_command(app.runtime(), std::move(state), std::move(options)));
}

asio::awaitable<expected<void, CommandError>> handle_callback(AppHandle& app, Shared state, std::string url) {
  co_return page_answer(co_await logto::handle_callback_command(app.runtime(), std::move(state), std::move(url)));
}

asio::awaitable<expected<std::string, CommandError>> get_access_token(AppHandle& app, Shared state) {
  co_return page_answer(co_await logto::get_access_token_command(app.runtime(), std::move(state)));
}

asio::awaitable<expected<json::Value, CommandError>> get_id_token_claims(AppHandle& app, Shared state) {
  co_return page_answer(co_await logto::get_id_token_claims_command(app.runtime(), std::move(state)));
}

asio::awaitable<expected<bool, CommandError>> is_authenticated(AppHandle& app, Shared state) {
  co_return page_answer(co_await logto::is_authenticated_command(app.runtime(), std::move(state)));
}

asio::awaitable<expected<void, CommandError>> sign_out(AppHandle& app, Shared state, std::optional<std::string> uri) {
  co_return page_answer(co_await logto::sign_out_command(app.runtime(), std::move(state), std::move(uri)));
}

// named("configure") gives "plugin:logto|configure", the complete name the table is searched for.
std::string named(std::string_view command) { return std::string(kLogtoCommandPrefix) + std::string(command); }

// The argument sources of a row are listed in the order of its handler's parameters. The quoted
// argument names are the page's keys, so sign_out's `uri` is read from "postLogoutRedirectUri".
CommandTable make_table() {
  CommandTable table;
  table.add(async_command(named("configure"), &configure, app(), state<LogtoState>("state"),
                          arg<logto::LogtoConfig>("config")));
  table.add(async_command(named("sign_in"), &sign_in, app(), state<LogtoState>("state"),
                          arg<logto::SignInOptions>("options")));
  table.add(async_command(named("handle_callback"), &handle_callback, app(), state<LogtoState>("state"),
                          arg<std::string>("url")));
  table.add(async_command(named("get_access_token"), &get_access_token, app(), state<LogtoState>("state")));
  table.add(async_command(named("get_id_token_claims"), &get_id_token_claims, app(), state<LogtoState>("state")));
  table.add(async_command(named("is_authenticated"), &is_authenticated, app(), state<LogtoState>("state")));
  table.add(async_command(named("sign_out"), &sign_out, app(), state<LogtoState>("state"),
                          arg<std::optional<std::string>>("postLogoutRedirectUri")));
  return table;
}

}  // namespace

const CommandTable& logto_command_table() {
  // Built once, at the first call; the returned reference stays valid for the rest of the run.
  static const CommandTable table = make_table();
  return table;
}

bool invoke_logto_plugin(AppHandle& app, Invocation invocation, Completion done) {
  return logto_command_table().invoke(app, std::move(invocation), std::move(done));
}

}  // namespace mavren::app
