// The sign-in session and its seven commands: configuration, the start of a sign-in (PKCE, S256) in the
// system browser, the callback with its code exchange, access tokens with refresh, the ID token's claims,
// the session query and sign-out.
//
// Two layers. The command bodies below are plain blocking functions over `LogtoState`; each assumes its
// caller holds the session's turn (the plain functions never take it themselves, so tests can drive them
// directly). The coroutines in commands.h take the turn, run a body on the blocking pool and open the
// browser after the turn is released.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "logto/form.h"
#include "logto/logto_error.h"
#include "logto/oidc_client.h"
#include "logto/token_file.h"
#include "logto/token_protection.h"
#include "logto/url.h"

namespace mavren::logto {

// The plugin's own log target; the OpenID Connect client's is kClientLogTarget.
inline constexpr std::string_view kPluginLogTarget = "mavren_logto::plugin";
inline constexpr std::string_view kClientLogTarget = "mavren_logto::client";

// The provider and application the page configures; memory only.
struct LogtoConfig {
  std::string endpoint;  // trimmed, without trailing '/' once stored
  std::string app_id;
  std::vector<std::string> scopes;
  friend bool operator==(const LogtoConfig&, const LogtoConfig&) = default;
};

struct DirectSignIn {
  std::string method;
  std::string target;
};

// An object whose members are all strings, in the order given.
struct StringMap {
  FormPairs members;
};

struct SignInOptions {
  std::string redirect_uri;
  std::optional<std::string> first_screen;
  std::vector<std::string> identifiers;
  std::optional<DirectSignIn> direct_sign_in;
  std::optional<std::string> login_hint;
  std::optional<std::string> prompt;
  StringMap extra_params;
};

// The mutable state; reached only by the holder of the session's turn.
struct ClientSession {
  std::optional<LogtoConfig> config;
  std::optional<OidcConfig> discovery;
  Tokens tokens;
  std::optional<Pending> pending;
};

// Hands an address to the system browser. The error is the opener's text.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual expected<void, std::string> open(const std::string& url) = 0;
};

// Whole Unix seconds.
using SecondsClock = std::function<std::int64_t()>;

// One per process. The path, client, protector, opener and clock never change; `session()` belongs to the
// holder of a turn of `lock()`, granted first come, first served.
class LogtoState {
 public:
  LogtoState(std::filesystem::path token_file, std::shared_ptr<LogtoHttpClient> http,
             std::shared_ptr<DataProtector> protector, std::shared_ptr<BrowserOpener> opener,
             SecondsClock clock = &clock_now_secs);

  const std::filesystem::path& token_file() const { return token_file_; }
  LogtoHttpClient& http() const { return *http_; }
  DataProtector& protector() const { return *protector_; }
  BrowserOpener& opener() const { return *opener_; }
  std::int64_t now() const { return clock_(); }
  SerialExecutor& lock() { return lock_; }
  ClientSession& session() { return session_; }

  // Saves the session's tokens and pending sign-in to the token file.
  expected<void, LogtoError> save();

 private:
  std::filesystem::path token_file_;
  std::shared_ptr<LogtoHttpClient> http_;
  std::shared_ptr<DataProtector> protector_;
  std::shared_ptr<BrowserOpener> opener_;
  SecondsClock clock_;
  SerialExecutor lock_;
  ClientSession session_;
};

// Builds the state around the token file's content (an unreadable file gives an empty session).
std::shared_ptr<LogtoState> load_logto_session(std::filesystem::path token_file,
                                               std::shared_ptr<LogtoHttpClient> http,
                                               std::shared_ptr<DataProtector> protector,
                                               std::shared_ptr<BrowserOpener> opener,
                                               SecondsClock clock = &clock_now_secs);

// ---- command bodies (the caller holds the turn) ----

expected<void, LogtoError> configure(LogtoState& state, LogtoConfig config);
// Everything of sign_in up to the release of the turn; gives the authorization address to open.
expected<std::string, LogtoError> prepare_sign_in(LogtoState& state, const SignInOptions& options);
expected<void, LogtoError> handle_callback(LogtoState& state, std::string_view url);
expected<std::string, LogtoError> get_access_token(LogtoState& state);
expected<json::Value, LogtoError> get_id_token_claims(LogtoState& state);
bool is_authenticated(LogtoState& state);
// Everything of sign_out up to the release of the turn; gives the end-session address to open, if any.
expected<std::optional<std::string>, LogtoError> prepare_sign_out(
    LogtoState& state, const std::optional<std::string>& post_logout_redirect_uri);

// Opens an http(s) address (scheme in lower case) through the opener; nothing else is handed on.
expected<void, LogtoCommandError> open_in_browser(BrowserOpener& opener, const std::string& url);

// ---- helpers ----

// White space off both ends, then every trailing '/'.
std::string trim_endpoint(std::string_view endpoint);
// Same scheme and host, and the same path once trailing '/' are cut.
bool redirect_matches(const Url& stored, const Url& callback);
// The decoded value of the first query pair named `key`.
std::optional<std::string> query_param_value(const Url& url, std::string_view key);
// The payload (second segment) of a JWT as JSON; `invalid_id_token` when it cannot be read.
expected<json::Value, LogtoError> decode_jwt_payload(std::string_view token);
// iss, aud and exp (with 60 s of leeway at `now`); the signature is not examined.
expected<void, LogtoError> check_id_token_claims(std::string_view id_token, std::string_view issuer,
                                                 std::string_view app_id, std::int64_t now);
// a + b, held at the ends of the 64-bit range instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace mavren::logto

namespace mavren::json {
MAVREN_JSON_READER(logto::LogtoConfig);
MAVREN_JSON_READER(logto::DirectSignIn);
MAVREN_JSON_READER(logto::StringMap);
MAVREN_JSON_READER(logto::SignInOptions);
}  // namespace mavren::json
