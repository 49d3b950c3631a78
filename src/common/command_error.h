// The error value every failing application command answers the page with: {code, message}.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "common/json.h"

namespace mavren {

// `code` is a dotted lower-case key (`store.not_found`, `media.run`) or a bare word (`io`, `join`);
// `message` is the sentence shown to the user. A plain value: copy and move freely, any thread.
struct CommandError {
  std::string code;
  std::string message;

  static CommandError make(std::string code, std::string message) {
    return CommandError{std::move(code), std::move(message)};
  }

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Any file-system or operating-system error: code "io", message the system's own text for the error.
CommandError io_error_to_command_error(const std::error_code& error);
CommandError io_error_to_command_error(const std::filesystem::filesystem_error& error);

namespace json {
// {"code": ..., "message": ...}, both always strings.
MAVREN_JSON_CODEC(CommandError);
}  // namespace json

}  // namespace mavren
