/*
 * Talks to the sign-in provider over HTTP: fetches its discovery document, posts token forms and
 * turns failed replies into LogtoError. Both kinds of request go through send(), which refuses
 * plain http to other hosts, sets the limits and lets one request run at a time. send() does not
 * look at the status, so its callers must. The endpoints in a discovery document are checked
 * before it is cached, and send() checks the address of each request again.
 */
#include "logto/oidc_client.h"

#include "common/text.h"
#include "logto/url.h"

namespace mavren::logto {

namespace {

LogtoError network_error(const net::HttpError& error) { return LogtoError::network(error.message); }

// An address that does not parse counts as not https.
bool is_https(std::string_view address) {
  auto url = Url::parse(address);
  return url && url->scheme() == "https";
}

constexpr std::string_view kPlainHttpRefused = "明文 http 只能发往本机:";

// Plain http to a host other than this computer's, as the URL parser reads it; false when it does not parse.
bool plain_to_another_host(std::string_view address) {
  auto url = Url::parse(address);
  return url && url->scheme() == "http" && !(url->host() && net::is_loopback_host(*url->host()));
}

// The client's secrets never travel in clear to another computer. A provider reached over https may name only
// https addresses (as a redirect from https to http is refused, so is a document naming a plain or unreadable
// address); any provider may name plain http only on this computer. The first address refused, if any.
std::optional<LogtoError> refused_address_in(const OidcConfig& config, bool over_https) {
  const std::pair<const char*, const std::optional<std::string>> named[] = {
      {"authorization_endpoint", config.authorization_endpoint},
      {"token_endpoint", config.token_endpoint},
      {"end_session_endpoint", config.end_session_endpoint},
      {"revocation_endpoint", config.revocation_endpoint},
      {"userinfo_endpoint", config.userinfo_endpoint},
  };
  for (const auto& [key, address] : named) {
    if (!address) continue;
    const std::string prefix = "发现文档的 " + std::string(key);
    // With an https provider an http address is refused even on this computer, since this test
    // comes before the loopback exception.
    if (over_https && !is_https(*address)) return LogtoError::invalid_url(prefix + " 不是 https 地址:" + *address);
    if (plain_http_refusal(*address)) {
      return LogtoError::invalid_url(prefix + " 是发往其他主机的明文 http 地址:" + *address);
    }
  }
  return std::nullopt;
}

}  // namespace

LogtoHttpClient::LogtoHttpClient(std::unique_ptr<net::HttpClient> client, HttpSettings settings)
    : client_(std::move(client)), settings_(settings) {}

std::optional<LogtoError> plain_http_refusal(std::string_view address) {
  // The net layer and the URL parser each read the address, and either one is enough to refuse it.
  // Text that only one of them takes for plain http to another host is therefore refused too.
  if (!net::is_plain_http_to_another_host(address) && !plain_to_another_host(address)) return std::nullopt;
  return LogtoError::invalid_url(std::string(kPlainHttpRefused) + std::string(address));
}

// The client's settings overwrite the limits in request, so values set by a caller have no effect.
expected<HttpReply, LogtoError> LogtoHttpClient::send(net::Request request) {
  if (auto refused = plain_http_refusal(request.url)) return unexpected(std::move(*refused));
  request.plain_http_to_loopback_only = true;
  request.timeouts.connect = settings_.connect;
  request.timeouts.total = settings_.total;
  request.timeouts.idle = std::chrono::milliseconds(0);
  request.max_reply_bytes = settings_.max_reply_bytes;
  // Every holder of the shared client uses the same client_, and the lock is kept for the whole
  // exchange. A second caller waits until the first has its reply or its failure before its own
  // request starts.
  std::lock_guard lock(mutex_);
  auto reply = client_->perform(request);
  if (!reply) return unexpected(network_error(reply.error()));
  return read_http_response(*reply);
}

expected<std::shared_ptr<LogtoHttpClient>, LogtoError> build_logto_http_client(std::string_view user_agent,
                                                                               HttpSettings settings) {
  // Tab and 0x20 to 0x7E pass. A line break would end the header, and the unsigned char makes
  // bytes from 0x80 up compare as large values, so they are refused too.
  for (unsigned char c : user_agent) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) {
      return unexpected(LogtoError::network("user agent holds a character that a header value cannot carry"));
    }
  }
  net::ClientOptions options;
  options.user_agent = std::string(user_agent);
  auto client = net::HttpClient::create(std::move(options));
  if (!client) return unexpected(network_error(client.error()));
  return std::make_shared<LogtoHttpClient>(std::move(*client), settings);
}

// A filled cache answers even when endpoint is empty, so the caller must clear it when the
// endpoint changes. The client's mutex does not cover cache; calls that share it must not overlap.
expected<OidcConfig, LogtoError> fetch_discovery(const std::optional<std::string>& endpoint,
                                                 std::optional<OidcConfig>& cache, LogtoHttpClient& client) {
  if (cache) return *cache;
  if (!endpoint) return unexpected(LogtoError::not_configured());
  net::Request request;
  request.method = "GET";
  // The parts are joined as they stand, so endpoint must not end in a slash.
  request.url = *endpoint + "/oidc/.well-known/openid-configuration";
  auto reply = client.send(std::move(request));
  if (!reply) return unexpected(std::move(reply.error()));
  if (reply->status != 200) return unexpected(LogtoError::network("发现文档返回 " + std::to_string(reply->status)));
  auto config = json::read_text<OidcConfig>(reply->body);
  if (!config) return unexpected(LogtoError::network("发现文档格式错误:" + config.error().message));
  if (auto refused = refused_address_in(*config, is_https(*endpoint))) return unexpected(std::move(*refused));
  // Set only after every check has passed, so a failed fetch is tried again on the next call.
  cache = *config;
  return std::move(*config);
}

// The Content-Type must match the text form_serialize makes. The caller can turn a failing reply
// into an error with token_error_from_response.
expected<HttpReply, LogtoError> post_token_form(LogtoHttpClient& client, const std::string& url,
                                                const FormPairs& pairs) {
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = net::BodySource::from_string(form_serialize(pairs));
  return client.send(std::move(request));
}

HttpReply read_http_response(const net::Reply& reply) {
  return HttpReply{static_cast<std::uint16_t>(reply.status), text::lossy_utf8(reply.body)};
}

// A body that is not the expected JSON gives empty fields instead of an error. A 502 with an HTML
// page thus still becomes token_exchange_failed with status 502 and no texts.
OAuthErrorBody parse_oauth_error_body(std::string_view body) {
  auto parsed = json::read_text<OAuthErrorBody>(body);
  return parsed ? std::move(*parsed) : OAuthErrorBody{};
}

LogtoError token_error_from_response(const HttpReply& reply) {
  OAuthErrorBody body = parse_oauth_error_body(reply.body);
  return LogtoError::token_exchange_failed(reply.status, std::move(body.error), std::move(body.error_description));
}

std::int64_t clock_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

// Instants before 1970 give 0, and fractions are cut off: 1.9 seconds after the epoch gives 1.
std::int64_t unix_secs(std::chrono::system_clock::time_point instant) {
  auto since = instant.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace mavren::logto

namespace mavren::json {

// A document without the issuer, the authorization endpoint or the token endpoint does not read,
// which fetch_discovery reports as a network error.
expected<logto::OidcConfig, Error> Codec<logto::OidcConfig>::read(const Value& value) {
  logto::OidcConfig c;
  return read_record("struct OidcConfig", value,
                     {required("issuer", c.issuer), required("authorization_endpoint", c.authorization_endpoint),
                      required("token_endpoint", c.token_endpoint),
                      defaulted("end_session_endpoint", c.end_session_endpoint),
                      defaulted("revocation_endpoint", c.revocation_endpoint),
                      defaulted("userinfo_endpoint", c.userinfo_endpoint)})
      .map([&] { return std::move(c); });
}

// Only access_token is required, as a provider need not send the other three with each reply.
expected<logto::TokenResponse, Error> Codec<logto::TokenResponse>::read(const Value& value) {
  logto::TokenResponse t;
  return read_record("struct TokenResponse", value,
                     {required("access_token", t.access_token), defaulted("id_token", t.id_token),
                      defaulted("refresh_token", t.refresh_token), defaulted("expires_in", t.expires_in)})
      .map([&] { return std::move(t); });
}

// Both members are defaulted, so an empty JSON object reads as an empty error and not as a
// failure.
expected<logto::OAuthErrorBody, Error> Codec<logto::OAuthErrorBody>::read(const Value& value) {
  logto::OAuthErrorBody b;
  return read_record("struct OAuthErrorBody", value,
                     {defaulted("error", b.error), defaulted("error_description", b.error_description)})
      .map([&] { return std::move(b); });
}

}  // namespace mavren::json
