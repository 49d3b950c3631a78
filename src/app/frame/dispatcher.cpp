/*
 * Finds the row for a command name and hands it the call, and builds the texts used when a call is
 * turned down. CommandTable::invoke answers an unknown name itself; otherwise it moves the
 * completion into the CallContext, and from then on answering is up to the row's code. Rows come
 * in through add, which keeps names unique, and find scans them in order of insertion.
 */
#include <cstdio>
#include <cstdlib>

#include "app/frame/command.h"
#include "common/log.h"

namespace mavren::app {

std::string invalid_args_text(std::string_view name, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(name).append("`: ").append(reason);
  return out;
}

std::string missing_key_reason(std::string_view name, std::string_view key) {
  std::string out = "command ";
  out.append(name).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_reason(std::string_view name, std::string_view key) {
  std::string out = "command ";
  out.append(name).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
  return out;
}

std::string no_state_text(std::string_view name, std::string_view key) {
  std::string out = "no state object is registered for field `";
  out.append(key).append("` of command `").append(name).append("`");
  return out;
}

std::string not_window_text() { return "the calling web view is not the web view of a window"; }

std::string not_found_text(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not found");
  return out;
}

std::string short_type_name(const std::type_info& type) {
  std::string name = StateRegistry::type_name(type);
  // Drop the namespaces: the table speaks of `Store`, not `mavren::store::Store`.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    // A `::` inside angle brackets does not count: `a::Box<b::C>` becomes `Box<b::C>`. Without an
    // outer `::`, start stays 0 and the whole name is returned.
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

expected<const json::Value*, std::string> payload_member(const CallContext& call, std::string_view key) {
  // A bytes payload has no keys, and std::get below would throw on it, so it is refused first.
  if (std::holds_alternative<RawBytes>(call.payload)) return unexpected(bytes_payload_reason(call.name, key));
  return json::member(std::get<json::Value>(call.payload), key);
}

void reject_thrown(CallContext& call, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    // Rethrowing is how the held exception's text is reached, so `error` must not be null.
    // Something thrown that is not a std::exception keeps the text "unknown error".
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logger("mavren_client_lib")->error("command {} failed: {}", call.name, what);
  call.reject(json::Value("command " + call.name + " failed: " + what));
}

void CommandTable::add(Command command) {
  for (const auto& row : rows_) {
    // find returns the first match, so a second row of the same name could never be reached; the
    // process stops instead.
    if (row.name == command.name) {
      std::fprintf(stderr, "command %s added twice\n", command.name.c_str());
      std::abort();
    }
  }
  rows_.push_back(std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    // The pointer leads into rows_, so it must not outlive the table.
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool CommandTable::invoke(AppHandle& app, Invocation invocation, Completion done) const {
  const Command* row = find(invocation.command);
  if (row == nullptr) {
    // The completion runs before invoke returns, with a bare string as the error.
    done(Settlement(unexpected(json::Value(not_found_text(invocation.command)))));
    return false;
  }
  // The name is moved away here, so the lookup has to come first. Returning true means that a row
  // was started, not that it succeeded or has answered.
  row->start(CallContext{&app, std::move(invocation.command), std::move(invocation.payload),
                         std::move(invocation.window_label), std::move(done), std::move(invocation.parts)});
  return true;
}

bool invoke_handler(AppHandle& app, Invocation invocation, Completion done) {
  return command_table().invoke(app, std::move(invocation), std::move(done));
}

}  // namespace mavren::app
