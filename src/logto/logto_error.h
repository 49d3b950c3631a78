// The failures of the sign-in commands: one closed list of kinds, each with a code word and the text the
// user sees, and the {code, message} record a failing command hands to the page.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json.h"

namespace mavren::logto {

// Kinds in their fixed order; the code words are the enumerators' names.
enum class LogtoErrorKind {
  kNotConfigured,
  kNoSession,
  kRedirectMismatch,
  kStateMismatch,
  kAuthError,            // error, description
  kMissingCode,
  kTokenExchangeFailed,  // status, error, description
  kInvalidIdToken,       // detail
  kNotAuthenticated,
  kNetwork,              // detail
  kStorage,              // detail
  kInvalidUrl,           // detail
};

// A plain value; which fields mean something depends on the kind (see above), the rest stay empty.
struct LogtoError {
  LogtoErrorKind kind = LogtoErrorKind::kNotConfigured;
  std::uint16_t status = 0;
  std::string error;
  std::string description;
  std::string detail;

  static LogtoError not_configured() { return of(LogtoErrorKind::kNotConfigured); }
  static LogtoError no_session() { return of(LogtoErrorKind::kNoSession); }
  static LogtoError redirect_mismatch() { return of(LogtoErrorKind::kRedirectMismatch); }
  static LogtoError state_mismatch() { return of(LogtoErrorKind::kStateMismatch); }
  static LogtoError auth_error(std::string error, std::string description);
  static LogtoError missing_code() { return of(LogtoErrorKind::kMissingCode); }
  static LogtoError token_exchange_failed(std::uint16_t status, std::string error, std::string description);
  static LogtoError invalid_id_token(std::string detail);
  static LogtoError not_authenticated() { return of(LogtoErrorKind::kNotAuthenticated); }
  static LogtoError network(std::string detail);
  static LogtoError storage(std::string detail);
  static LogtoError invalid_url(std::string detail);

  // The code word: "not_configured", "token_exchange_failed", ...
  std::string_view code() const;
  // The user-facing message with the carried values filled in.
  std::string message() const;

  // A bare error of `kind`; the named constructors above fill what the kind carries.
  static LogtoError of(LogtoErrorKind kind) {
    LogtoError e;
    e.kind = kind;
    return e;
  }

  friend bool operator==(const LogtoError&, const LogtoError&) = default;
};

// What a failing sign-in command answers: the kind's code word and message, or the codes `invalid_url` /
// `open_browser_failed` with their own texts from opening the browser.
struct LogtoCommandError {
  std::string code;
  std::string message;
  friend bool operator==(const LogtoCommandError&, const LogtoCommandError&) = default;
};

LogtoCommandError logto_error_to_command_error(const LogtoError& error);

// `storage` carrying the system's text for the failure.
LogtoError io_error_to_storage(const std::error_code& error);
LogtoError io_error_to_storage(const std::filesystem::filesystem_error& error);

}  // namespace mavren::logto

namespace mavren::json {
// {"code": ..., "message": ...}, code first.
MAVREN_JSON_CODEC(logto::LogtoCommandError);
}  // namespace mavren::json
