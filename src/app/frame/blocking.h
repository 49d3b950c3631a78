// Blocking work of asynchronous commands: run on the runtime's blocking pool and awaited without holding a
// worker; a job that panicked or was cancelled becomes a CommandError with the command's join code.
#pragma once
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "common/command_error.h"
#include "common/result.h"
#include "common/runtime.h"

namespace mavren::app {

// The join codes: "recording.join" for recording_start and recording_stop, "permission.join" for
// permission_request, "join" for the other commands with blocking work.
inline constexpr std::string_view kJoinCode = "join";
inline constexpr std::string_view kRecordingJoinCode = "recording.join";
inline constexpr std::string_view kPermissionJoinCode = "permission.join";

// {code, "task {id} panicked with message ..."} and the other join texts.
inline CommandError join_error(const JoinError& error, std::string_view code) {
  return CommandError::make(std::string(code), error.to_string());
}

namespace detail {
template <class T>
struct Flatten {
  using Type = expected<T, CommandError>;
};
template <class T>
struct Flatten<expected<T, CommandError>> {
  using Type = expected<T, CommandError>;
};

template <class R>
typename Flatten<R>::Type flatten(Joined<R> joined, std::string_view code) {
  if (!joined) return unexpected(join_error(joined.error(), code));
  if constexpr (std::is_void_v<R>) {
    return expected<void, CommandError>{};
  } else {
    return std::move(*joined);
  }
}
}  // namespace detail

// Runs `fn` on the blocking pool and gives its result as expected<R, CommandError>; when `fn` itself returns
// expected<T, CommandError>, that is given as it is. A failed job gives join_error(..., code). `runtime`
// must outlive the await; `code` must be one of the constants above (or another static text). Create `fn`
// on a line of its own, not inside the co_await expression (see runtime.h).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<typename detail::Flatten<R>::Type> run_blocking(Runtime& runtime, F fn,
                                                                 std::string_view code = kJoinCode) {
  Joined<R> joined = co_await runtime.spawn_blocking(std::move(fn), asio::use_awaitable);
  co_return detail::flatten<R>(std::move(joined), code);
}

// As run_blocking, on a thread of its own named `name` (a static text): for work that waits on an external
// program, which must never hold a blocking-pool thread for as long as that program takes.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<typename detail::Flatten<R>::Type> run_on_own_thread(Runtime& runtime, const char* name, F fn,
                                                                      std::string_view code = kJoinCode) {
  Joined<R> joined = co_await runtime.spawn_thread(name, std::move(fn), asio::use_awaitable);
  co_return detail::flatten<R>(std::move(joined), code);
}

}  // namespace mavren::app
