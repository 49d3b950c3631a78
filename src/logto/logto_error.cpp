/*
 * Builds sign-in errors and turns them into what the page receives. The named constructors start
 * from of() and fill only the fields their kind carries; code() and message() read them back, and
 * logto_error_to_command_error joins the two texts into the record that the JSON codec writes.
 * File system failures enter as storage errors. A new kind needs an entry in kCodes, a case in
 * message() and, if it carries values, a constructor.
 */
#include "logto/logto_error.h"

#include <array>

namespace mavren::logto {

namespace {

// Indexed by the enumerator's value, so the order must match LogtoErrorKind exactly: kMissingCode
// is 5 and finds "missing_code". An entry out of place would give the wrong code word without a
// compile error.
constexpr std::array<std::string_view, 12> kCodes = {
    "not_configured", "no_session",          "redirect_mismatch", "state_mismatch",
    "auth_error",     "missing_code",        "token_exchange_failed", "invalid_id_token",
    "not_authenticated", "network",          "storage",           "invalid_url",
};

LogtoError with_detail(LogtoErrorKind kind, std::string detail) {
  LogtoError e = LogtoError::of(kind);
  e.detail = std::move(detail);
  return e;
}

}  // namespace

LogtoError LogtoError::auth_error(std::string error, std::string description) {
  LogtoError e = of(LogtoErrorKind::kAuthError);
  e.error = std::move(error);
  e.description = std::move(description);
  return e;
}

// Both texts may be empty, as when the provider's reply body could not be read; the status is then
// all the message tells.
LogtoError LogtoError::token_exchange_failed(std::uint16_t status, std::string error, std::string description) {
  LogtoError e = of(LogtoErrorKind::kTokenExchangeFailed);
  e.status = status;
  e.error = std::move(error);
  e.description = std::move(description);
  return e;
}

LogtoError LogtoError::invalid_id_token(std::string detail) {
  return with_detail(LogtoErrorKind::kInvalidIdToken, std::move(detail));
}
LogtoError LogtoError::network(std::string detail) { return with_detail(LogtoErrorKind::kNetwork, std::move(detail)); }
LogtoError LogtoError::storage(std::string detail) { return with_detail(LogtoErrorKind::kStorage, std::move(detail)); }
LogtoError LogtoError::invalid_url(std::string detail) {
  return with_detail(LogtoErrorKind::kInvalidUrl, std::move(detail));
}

// The view points at a string literal, so it outlives the error.
std::string_view LogtoError::code() const { return kCodes[static_cast<std::size_t>(kind)]; }

std::string LogtoError::message() const {
  switch (kind) {
    case LogtoErrorKind::kNotConfigured:
      return "Logto 尚未配置";
    case LogtoErrorKind::kNoSession:
      return "没有进行中的登录会话";
    case LogtoErrorKind::kRedirectMismatch:
      return "回调地址与登录会话不一致";
    case LogtoErrorKind::kStateMismatch:
      return "回调 state 不匹配";
    case LogtoErrorKind::kAuthError:
      return "授权失败:" + error + " " + description;
    case LogtoErrorKind::kMissingCode:
      return "回调缺少授权码";
    case LogtoErrorKind::kTokenExchangeFailed:
      return "令牌请求失败(" + std::to_string(status) + "):" + error + " " + description;
    case LogtoErrorKind::kInvalidIdToken:
      return "ID Token 无效:" + detail;
    case LogtoErrorKind::kNotAuthenticated:
      return "未登录";
    case LogtoErrorKind::kNetwork:
      return "网络错误:" + detail;
    case LogtoErrorKind::kStorage:
      return "存储错误:" + detail;
    case LogtoErrorKind::kInvalidUrl:
      return "URL 无效:" + detail;
  }
  // Reached only when kind holds a value outside the enumeration.
  return {};
}

// Copies the code word and builds the message anew, so the record does not depend on the error
// afterwards.
LogtoCommandError logto_error_to_command_error(const LogtoError& error) {
  return {std::string(error.code()), error.message()};
}

LogtoError io_error_to_storage(const std::error_code& error) { return LogtoError::storage(error.message()); }

LogtoError io_error_to_storage(const std::filesystem::filesystem_error& error) {
  // The code's text is the system's description; what() would add the library's prefix and the paths.
  return io_error_to_storage(error.code());
}

}  // namespace mavren::logto

namespace mavren::json {

expected<logto::LogtoCommandError, Error> Codec<logto::LogtoCommandError>::read(const Value& value) {
  logto::LogtoCommandError error;
  // read_record fills the local through these references, and map runs its lambda only on success,
  // so a half-filled record is not returned.
  return read_record("struct LogtoCommandError", value,
                     {required("code", error.code), required("message", error.message)})
      .map([&] { return std::move(error); });
}

Value Codec<logto::LogtoCommandError>::write(const logto::LogtoCommandError& error) {
  return object({{"code", error.code}, {"message", error.message}});
}

}  // namespace mavren::json
