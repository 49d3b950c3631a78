/*
 * Fixes the code words and messages of the errors, the JSON form of the command record and the
 * conversion of system errors. The texts are compared in full, so a change of wording in the
 * messages has to be made here too.
 */
#include "logto/logto_error.h"

#include <gtest/gtest.h>

#include <system_error>

namespace mavren::logto {
namespace {

TEST(LogtoError, CodesAndMessagesOfEveryKind) {
  struct Case {
    LogtoError error;
    const char* code;
    const char* message;
  };
  // Each kind has at least one row. The table does not notice a new kind by itself, so a row must
  // be added with it.
  const Case cases[] = {
      {LogtoError::not_configured(), "not_configured", "Logto 尚未配置"},
      {LogtoError::no_session(), "no_session", "没有进行中的登录会话"},
      {LogtoError::redirect_mismatch(), "redirect_mismatch", "回调地址与登录会话不一致"},
      {LogtoError::state_mismatch(), "state_mismatch", "回调 state 不匹配"},
      {LogtoError::auth_error("access_denied", "user said no"), "auth_error", "授权失败:access_denied user said no"},
      // An empty description leaves the message ending in the blank before it.
      {LogtoError::auth_error("access_denied", ""), "auth_error", "授权失败:access_denied "},
      {LogtoError::missing_code(), "missing_code", "回调缺少授权码"},
      {LogtoError::token_exchange_failed(400, "invalid_grant", "expired"), "token_exchange_failed",
       "令牌请求失败(400):invalid_grant expired"},
      {LogtoError::token_exchange_failed(400, "", ""), "token_exchange_failed", "令牌请求失败(400): "},
      {LogtoError::invalid_id_token("格式不是 JWT"), "invalid_id_token", "ID Token 无效:格式不是 JWT"},
      {LogtoError::not_authenticated(), "not_authenticated", "未登录"},
      {LogtoError::network("Timeout was reached"), "network", "网络错误:Timeout was reached"},
      {LogtoError::storage("Permission denied"), "storage", "存储错误:Permission denied"},
      {LogtoError::invalid_url("relative URL without a base"), "invalid_url",
       "URL 无效:relative URL without a base"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    // Compares the same two texts again after the conversion, so the record cannot drift from
    // code() and message().
    auto command = logto_error_to_command_error(c.error);
    EXPECT_EQ(command.code, c.code);
    EXPECT_EQ(command.message, c.message);
  }
}

TEST(LogtoError, CommandErrorJsonHasCodeFirst) {
  auto command = logto_error_to_command_error(LogtoError::not_authenticated());
  // Compared as text because the order of the members is part of the check; the read below shows
  // that the other order is accepted too.
  EXPECT_EQ(json::write_text(command), R"({"code":"not_authenticated","message":"未登录"})");
  auto back = json::read_text<LogtoCommandError>(R"({"message":"未登录","code":"not_authenticated"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, command);
}

TEST(LogtoError, IoErrorBecomesStorageWithTheSystemText) {
  // The expected text is the one the system library gives for this error value.
  auto error = io_error_to_storage(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(error.code(), "storage");
  EXPECT_EQ(error.message(), "存储错误:Permission denied");
  // The paths are there to show that they do not reach detail, which holds the code's text alone.
  std::filesystem::filesystem_error fs("copy", "/a", "/b", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io_error_to_storage(fs).detail, "No such file or directory");
}

}  // namespace
}  // namespace mavren::logto
