/*
 * Provokes the same missing-file failure twice, as an error code and as an exception, and expects
 * equal command errors from both overloads.
 */
#include "common/command_error.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace mavren {
namespace {

TEST(CommandError, MissingFileBecomesIoWithTheSystemText) {
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/mavren/missing.wav", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(io_error_to_command_error(ec), CommandError::make("io", "No such file or directory"));

  try {
    (void)std::filesystem::file_size("/nonexistent/mavren/missing.wav");
    FAIL() << "expected a filesystem_error";
  } catch (const std::filesystem::filesystem_error& e) {
    // Full equality also shows that the exception's path stays out of the message.
    EXPECT_EQ(io_error_to_command_error(e), CommandError::make("io", "No such file or directory"));
  }
}

}  // namespace
}  // namespace mavren
