#include "common/command_error.h"

namespace mavren {

CommandError io_error_to_command_error(const std::error_code& error) {
  return CommandError::make("io", error.message());
}

CommandError io_error_to_command_error(const std::filesystem::filesystem_error& error) {
  // The code carries the system's text; what() would add the library's own prefix and the paths.
  return io_error_to_command_error(error.code());
}

expected<CommandError, json::Error> json::Codec<CommandError>::read(const Value& value) {
  CommandError error;
  return read_record("struct CommandError", value, {required("code", error.code), required("message", error.message)})
      .map([&] { return std::move(error); });
}

json::Value json::Codec<CommandError>::write(const CommandError& error) {
  return object({{"code", error.code}, {"message", error.message}});
}

}  // namespace mavren
