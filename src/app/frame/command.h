// The command table as data: one row per application command with its exact name, its mode, its parameters in
// the order they are taken, and its handler. One generic decoder, driven by the row, takes the parameters out
// of a call and turns the handler's result into the answer.
//
// Adding a row (in command_table.cpp, in its area's group):
//
//   table.add(sync_command("settings_set", &settings_set, state<store::Store>("store"),
//                          arg<std::string>("key"), arg<json::Value>("value")));
//   table.add(async_command("recordings_get", &recordings_get, state<store::Store>("store"),
//                           state<OfflineState>("offline"), arg<std::string>("id")));
//
// Parameters: `app()` gives the handler `AppHandle&`; `window()` gives `const Window&`; `state<T>(key)` gives
// `T&` or `std::shared_ptr<T>` (whichever the handler takes) of the registered object of type T; `arg<T>(key)`
// gives the JSON member `key` read by json::Codec<T> (std::string text, std::optional<...> optional,
// bool, std::uint32_t, std::uint64_t, std::int64_t, json::Value any, records, enumerations and lists);
// `parts()` gives `std::shared_ptr<AnswerParts>`, null unless the caller takes a list answer in parts.
//
// Answers, from the handler's result type R: void and expected<void, CommandError> answer null; T and
// expected<T, CommandError> answer json::write(T) (std::optional<T> empty is null); the CommandError rejects
// the call with its {code, message} object. NoAnswer (app_restart) leaves the call unanswered. A synchronous
// handler runs on the main thread; an asynchronous one runs as a task on the runtime's workers and may be a
// coroutine returning asio::awaitable<R> (await blocking work with run_blocking from "app/frame/blocking.h").
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/frame/app_handle.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"

namespace mavren::app {

// Settles a page's call: a value resolves it; an error value rejects it (a JSON string for a parameter
// failure or an unknown name, the {code, message} object for a CommandError).
using Settlement = expected<json::Value, json::Value>;

// Receives the one answer of a call. It must return at once: it may run on a runtime worker thread, and the
// shell posts the answer to its main loop from there.
using Completion = std::function<void(Settlement)>;

// A payload that is a raw byte body rather than JSON; no application command can take an argument from it.
struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

// A caller that takes a long list answer in parts, each sent as soon as its rows are read, so that reading
// the rows, carrying them and the page's parsing overlap. A handler that takes the parts calls `open` once,
// then `send` for each part in order; its answer is then the number of parts, which may still be on their
// way.
class AnswerParts {
 public:
  virtual ~AnswerParts() = default;
  virtual void open() = 0;
  // Any thread. `part`: the JSON text of {"keys": [...], "rows": [[...], ...]}, each row an array of its
  // record's members in the order of `keys`. A key [name, keys] is a list of such rows; a key [name, base]
  // a text given as its rest after the text of member `base` of its own record or of the one around it, or
  // when it does not begin with that text, whole in a list of one.
  virtual void send(std::string part) = 0;
};

// One call of a page, as the IPC bridge hands it over.
struct Invocation {
  std::string command;                           // compared byte for byte
  std::variant<json::Value, RawBytes> payload;   // as a rule an object of named arguments
  std::optional<std::string> window_label;       // the calling web view's window; none when not a window's
  std::shared_ptr<AnswerParts> parts = nullptr;  // none when the caller takes every answer whole
};

// The handler's result for a command that never answers (the process restarts under it).
struct NoAnswer {};

enum class Mode { sync, async };

enum class ParamKind { app, window, state, json, parts };

// A parameter as data: its key and kind, and its type ("text", "optional u64", "PermissionKind", "Store").
struct ParamInfo {
  std::string key;
  ParamKind kind;
  std::string type;
};

// What a decoder works on: the call, the application it came to, and the way to answer it.
struct CallContext {
  AppHandle* app;
  std::string name;
  std::variant<json::Value, RawBytes> payload;
  std::optional<std::string> window_label;
  Completion done;
  std::shared_ptr<AnswerParts> parts = nullptr;

  void resolve(json::Value value) { done(Settlement(std::move(value))); }
  void reject(json::Value value) { done(Settlement(unexpected(std::move(value)))); }
};

struct Command {
  std::string name;
  Mode mode;
  std::vector<ParamInfo> params;
  // Takes the parameters, runs the handler and answers; for an asynchronous command it starts the task that
  // does so and returns at once. Main thread.
  std::function<void(CallContext)> start;
};

// ---- texts of parameter failures ----

std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view name, std::string_view key);
std::string bytes_payload_reason(std::string_view name, std::string_view key);
std::string no_state_text(std::string_view name, std::string_view key);
std::string not_window_text();
std::string not_found_text(std::string_view name);

// ---- type names for ParamInfo ----

std::string short_type_name(const std::type_info& type);

template <class T>
struct ArgTypeName {
  static std::string get() { return short_type_name(typeid(T)); }
};
template <> struct ArgTypeName<std::string> { static std::string get() { return "text"; } };
template <> struct ArgTypeName<bool> { static std::string get() { return "boolean"; } };
template <> struct ArgTypeName<std::uint32_t> { static std::string get() { return "u32"; } };
template <> struct ArgTypeName<std::uint64_t> { static std::string get() { return "u64"; } };
template <> struct ArgTypeName<std::int64_t> { static std::string get() { return "i64"; } };
template <> struct ArgTypeName<json::Value> { static std::string get() { return "any"; } };
template <class T>
struct ArgTypeName<std::optional<T>> {
  static std::string get() { return "optional " + ArgTypeName<T>::get(); }
};
template <class T>
struct ArgTypeName<std::vector<T>> {
  static std::string get() { return "list of " + ArgTypeName<T>::get(); }
};

// ---- parameter descriptions ----

// A state object as the handler takes it: `T&` or `std::shared_ptr<T>`.
template <class T>
class Injected {
 public:
  explicit Injected(std::shared_ptr<T> state) : state_(std::move(state)) {}
  operator T&() const { return *state_; }
  operator std::shared_ptr<T>() const { return state_; }

 private:
  std::shared_ptr<T> state_;
};

struct AppParam {
  using Value = std::reference_wrapper<AppHandle>;
  ParamInfo info() const { return {"app", ParamKind::app, "AppHandle"}; }
  expected<Value, std::string> take(const CallContext& call) const { return std::ref(*call.app); }
};

struct WindowParam {
  using Value = Window;
  ParamInfo info() const { return {"window", ParamKind::window, "Window"}; }
  expected<Value, std::string> take(const CallContext& call) const {
    if (!call.window_label) return unexpected(not_window_text());
    return Window(*call.app, *call.window_label);
  }
};

// How the caller takes a list answer in parts: null when it takes the answer whole.
struct PartsParam {
  using Value = std::shared_ptr<AnswerParts>;
  ParamInfo info() const { return {"parts", ParamKind::parts, "AnswerParts"}; }
  expected<Value, std::string> take(const CallContext& call) const { return call.parts; }
};

template <class T>
struct StateParam {
  using Value = Injected<T>;
  std::string_view key;
  ParamInfo info() const { return {std::string(key), ParamKind::state, short_type_name(typeid(T))}; }
  expected<Value, std::string> take(const CallContext& call) const {
    auto state = call.app->states().try_get<T>();
    if (!state) return unexpected(no_state_text(call.name, key));
    return Injected<T>(std::move(state));
  }
};

// The payload member `key`: none when the payload is not a JSON object or lacks the member; the reason of
// the failure (the text after "invalid args ...: ") when the payload is raw bytes.
expected<const json::Value*, std::string> payload_member(const CallContext& call, std::string_view key);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct ArgParam {
  using Value = T;
  std::string_view key;
  ParamInfo info() const { return {std::string(key), ParamKind::json, ArgTypeName<T>::get()}; }
  expected<Value, std::string> take(const CallContext& call) const {
    auto member = payload_member(call, key);
    if (!member) return unexpected(invalid_args_text(call.name, key, member.error()));
    if (*member == nullptr) {
      if constexpr (IsOptional<T>::value) {
        return T{};
      } else {
        return unexpected(invalid_args_text(call.name, key, missing_key_reason(call.name, key)));
      }
    }
    auto value = json::read<T>(**member);
    if (!value) return unexpected(invalid_args_text(call.name, key, value.error().message));
    return std::move(*value);
  }
};

inline AppParam app() { return {}; }
inline WindowParam window() { return {}; }
inline PartsParam parts() { return {}; }
template <class T>
StateParam<T> state(std::string_view key) {
  return {key};
}
template <json::Readable T>
ArgParam<T> arg(std::string_view key) {
  return {key};
}

// ---- answers ----

template <class R>
struct IsAwaitable : std::false_type {};
template <class R>
struct IsAwaitable<asio::awaitable<R>> : std::true_type {
  using Result = R;
};

template <class R>
struct IsCommandResult : std::false_type {};
template <class T>
struct IsCommandResult<expected<T, CommandError>> : std::true_type {
  using Value = T;
};

// Answers the call with the handler's result (see the header comment for the forms).
template <class R>
void answer(CallContext& call, R&& result) {
  using D = std::decay_t<R>;
  if constexpr (std::is_same_v<D, NoAnswer>) {
    return;
  } else if constexpr (IsCommandResult<D>::value) {
    if (!result) {
      call.reject(json::write(result.error()));
    } else if constexpr (std::is_void_v<typename IsCommandResult<D>::Value>) {
      call.resolve(json::Value(nullptr));
    } else {
      call.resolve(json::write(*result));
    }
  } else {
    call.resolve(json::write(result));
  }
}

// A handler that threw: the call is rejected (with the exception's text) rather than left pending.
void reject_thrown(CallContext& call, std::exception_ptr error);

namespace detail {

// Takes the parameters in order; the first failure rejects the call and stops. Gives the values, or none
// when the call has been rejected.
template <class... Specs>
std::optional<std::tuple<typename Specs::Value...>> take_params(CallContext& call,
                                                                const std::tuple<Specs...>& specs) {
  std::tuple<std::optional<typename Specs::Value>...> taken;
  std::string failure;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto take_one = [&](auto& slot, const auto& param) {
      auto value = param.take(call);
      if (!value) {
        failure = std::move(value.error());
        return false;
      }
      slot.emplace(std::move(*value));
      return true;
    };
    return (take_one(std::get<I>(taken), std::get<I>(specs)) && ...);
  }(std::index_sequence_for<Specs...>{});
  if (!ok) {
    call.reject(json::Value(std::move(failure)));
    return std::nullopt;
  }
  return std::apply([](auto&... slot) { return std::tuple<typename Specs::Value...>(std::move(*slot)...); },
                    taken);
}

template <class Handler, class... Specs>
struct Row {
  Handler handler;
  std::tuple<Specs...> specs;

  using Values = std::tuple<typename Specs::Value...>;
  using Result = decltype(std::apply(std::declval<Handler&>(), std::declval<Values&&>()));
};

// Answers the call with what `produce` gives; a void result answers null.
template <class F>
void answer_with(CallContext& call, F&& produce) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    produce();
    call.resolve(json::Value(nullptr));
  } else {
    answer(call, produce());
  }
}

template <class RowT>
void run_sync(const RowT& row, CallContext& call) {
  auto values = take_params(call, row.specs);
  if (!values) return;
  try {
    answer_with(call, [&] { return std::apply(row.handler, std::move(*values)); });
  } catch (...) {
    reject_thrown(call, std::current_exception());
  }
}

// The task of one asynchronous call. Owns everything it uses: coroutines must not borrow from their caller.
template <class RowT>
asio::awaitable<void> run_async(std::shared_ptr<const RowT> row, CallContext call) {
  auto values = take_params(call, row->specs);
  if (!values) co_return;
  std::exception_ptr thrown;
  try {
    using R = typename RowT::Result;
    if constexpr (!IsAwaitable<R>::value) {
      answer_with(call, [&] { return std::apply(row->handler, std::move(*values)); });
    } else if constexpr (std::is_void_v<typename IsAwaitable<R>::Result>) {
      co_await std::apply(row->handler, std::move(*values));
      call.resolve(json::Value(nullptr));
    } else {
      answer(call, co_await std::apply(row->handler, std::move(*values)));
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) reject_thrown(call, thrown);
}

template <class... Specs>
std::vector<ParamInfo> infos(const std::tuple<Specs...>& specs) {
  return std::apply([](const auto&... param) { return std::vector<ParamInfo>{param.info()...}; }, specs);
}

}  // namespace detail

// A synchronous command: decoded and answered on the calling (main) thread.
template <class Handler, class... Specs>
Command sync_command(std::string name, Handler handler, Specs... specs) {
  using RowT = detail::Row<Handler, Specs...>;
  auto row = std::make_shared<const RowT>(RowT{std::move(handler), std::tuple<Specs...>(std::move(specs)...)});
  return Command{std::move(name), Mode::sync, detail::infos(row->specs),
                 [row](CallContext call) { detail::run_sync(*row, call); }};
}

// An asynchronous command: each call becomes a detached task on the runtime's workers, which takes the
// parameters, runs the handler and answers.
template <class Handler, class... Specs>
Command async_command(std::string name, Handler handler, Specs... specs) {
  using RowT = detail::Row<Handler, Specs...>;
  auto row = std::make_shared<const RowT>(RowT{std::move(handler), std::tuple<Specs...>(std::move(specs)...)});
  return Command{std::move(name), Mode::async, detail::infos(row->specs), [row](CallContext call) {
                   Runtime& runtime = call.app->runtime();
                   runtime.spawn(detail::run_async(row, std::move(call)));
                 }};
}

// The application commands by name.
class CommandTable {
 public:
  // Adds a row. A name given twice is a programming error that ends the process.
  void add(Command command);
  // The row named exactly `name`, or null.
  const Command* find(std::string_view name) const;
  const std::vector<Command>& rows() const { return rows_; }

  // The dispatcher. Main thread. Matches the name byte for byte; for a known name hands the call to its
  // row and returns true: a synchronous command has answered before this returns (app_restart never
  // answers), an asynchronous one answers later from a runtime worker thread. For an unknown name answers
  // "Command {name} not found" before returning false. `done` is called exactly once (app_restart aside).
  bool invoke(AppHandle& app, Invocation invocation, Completion done) const;

 private:
  std::vector<Command> rows_;
};

// The table of every application command.
const CommandTable& command_table();

// The dispatcher entry point the IPC bridge calls: command_table().invoke(...).
bool invoke_handler(AppHandle& app, Invocation invocation, Completion done);

}  // namespace mavren::app
