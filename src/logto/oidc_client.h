// The sign-in side toward the identity provider: the one HTTP client of every sign-in command, discovery of
// the provider's endpoints (cached in memory by the caller's session), the form POST of the token and
// revocation endpoints, the reading of replies, and the mapping of a failed token reply to an error.
//
// Requests block the calling thread until the exchange ends (at most the total time-out): call them from the
// runtime's blocking pool, never from the main loop. Nothing here logs.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "logto/form.h"
#include "logto/logto_error.h"
#include "net/http.h"

namespace mavren::logto {

// What is kept of the provider's discovery document.
struct OidcConfig {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> end_session_endpoint;
  std::optional<std::string> revocation_endpoint;
  // Kept only to be held to the same rules as the others: the client never calls it.
  std::optional<std::string> userinfo_endpoint;

  friend bool operator==(const OidcConfig&, const OidcConfig&) = default;
};

// The token endpoint's success reply.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;  // seconds

  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// The token endpoint's error reply; both empty when the body is unreadable.
struct OAuthErrorBody {
  std::string error;
  std::string error_description;
};

// A reply: status and the whole body as UTF-8 (invalid sequences as U+FFFD).
struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

struct HttpSettings {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // From the start of connecting until the body has been read to its end.
  std::chrono::milliseconds total{std::chrono::seconds(30)};
  // A longer reply body fails the request as `network`.
  std::uint64_t max_reply_bytes = 1024 * 1024;
};

// The HTTP client every sign-in request goes through; shared by handle. Requests from several threads are
// served one after another (the sign-in session lock already makes them so).
class LogtoHttpClient {
 public:
  LogtoHttpClient(std::unique_ptr<net::HttpClient> client, HttpSettings settings);
  LogtoHttpClient(const LogtoHttpClient&) = delete;
  LogtoHttpClient& operator=(const LogtoHttpClient&) = delete;

  // Sends with the client's time-outs, reply cap and no retry; a failure to send or to read is `network`
  // with the HTTP layer's text. Every request may carry a secret, so plain http goes to this computer only:
  // another host is refused (`invalid_url` naming the address, see plain_http_refusal) before anything is
  // sent, and so is a redirect or a connection that leads to one (`network`).
  expected<HttpReply, LogtoError> send(net::Request request);

 private:
  std::mutex mutex_;  // guards client_: the HTTP layer runs one transfer at a time
  std::unique_ptr<net::HttpClient> client_;
  HttpSettings settings_;
};

// Builds the client with `user_agent` on every request. A user agent with a character other than visible
// ASCII, space or tab, or an HTTP layer that cannot be set up, gives `network`.
expected<std::shared_ptr<LogtoHttpClient>, LogtoError> build_logto_http_client(std::string_view user_agent,
                                                                               HttpSettings settings = {});

// Plain http is for a provider on this computer only (a development server): `invalid_url` naming `address`
// when it is plain http to a host other than 127.0.0.0/8, ::1 or localhost, as either reader takes it: the
// HTTP layer's (which makes the requests) or the URL parser's (which addresses for the browser follow).
std::optional<LogtoError> plain_http_refusal(std::string_view address);

// The discovery document: the cached copy when `cache` holds one; else, with an endpoint configured, GET
// endpoint + "/oidc/.well-known/openid-configuration", which must answer 200 with a readable document; that
// document is put in `cache`. With an https endpoint, a document naming an endpoint that is not https is
// refused (`invalid_url` naming it) before any request goes there; with any endpoint, so is a document naming
// plain http to another computer. Failures (`not_configured`, `network`, `invalid_url`) leave `cache` empty.
expected<OidcConfig, LogtoError> fetch_discovery(const std::optional<std::string>& endpoint,
                                                 std::optional<OidcConfig>& cache, LogtoHttpClient& client);

// POSTs the pairs form-encoded to `url` (no Authorization header) and answers the reply, whatever its status.
expected<HttpReply, LogtoError> post_token_form(LogtoHttpClient& client, const std::string& url,
                                                const FormPairs& pairs);

// The reply's status and its body decoded as UTF-8, invalid sequences replaced by U+FFFD.
HttpReply read_http_response(const net::Reply& reply);

// `token_exchange_failed` with the reply's status and the `error` / `error_description` of its body.
LogtoError token_error_from_response(const HttpReply& reply);

// The body read as an error reply; empty fields when it is unreadable.
OAuthErrorBody parse_oauth_error_body(std::string_view body);

// The system clock in whole Unix seconds (fraction cut off); 0 before 1970.
std::int64_t clock_now_secs();
// The same for a given instant.
std::int64_t unix_secs(std::chrono::system_clock::time_point instant);

}  // namespace mavren::logto

namespace mavren::json {
MAVREN_JSON_READER(logto::OidcConfig);
MAVREN_JSON_READER(logto::TokenResponse);
MAVREN_JSON_READER(logto::OAuthErrorBody);
}  // namespace mavren::json
