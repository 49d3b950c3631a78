#include "common/command_error.h"

namespace mavren {

CommandError io_error_to_command_error(const std::error_code& error) {
  return CommandError::make("io", error.message());
}

CommandError io_error_to_command_error(const std::filesystem::filesystem_error& error) {
  // The code carries the system's text; what() would add the library's own prefix and the paths.
  return io_error_to_command_error(error.code());
}

}  // namespace mavren
