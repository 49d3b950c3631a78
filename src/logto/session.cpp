/*
 * Carries a user through sign-in, token use and sign-out on one session object that holds
 * configuration, cached discovery, tokens and at most one pending sign-in. configure comes first;
 * prepare_sign_in then drops the old tokens, stores a pending attempt and returns the browser
 * address, and handle_callback matches the returning URL against that attempt and trades its code
 * for tokens. get_access_token serves the stored token or renews it. Tokens and the pending
 * attempt are saved when these steps change them, mostly ahead of the next request, so that an
 * interrupted flow leaves a consistent file. The codecs at the end read the commands' JSON
 * arguments.
 */
#include "logto/session.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <limits>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "logto/base64url.h"

namespace mavren::logto {
namespace {

std::string random_base64url(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // Without a working generator no sign-in can be made safely; this never happens on a sound system.
    throw std::runtime_error("the random generator failed");
  }
  return base64url_encode(raw);
}

// Hashes the characters it is given. For the sign-in challenge that is the encoded verifier, not
// the random bytes behind it, because the provider hashes the verifier text it later receives.
std::string sha256_base64url(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string_view cut_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The set drops duplicates and orders the scopes by byte value: with "email" and "openid"
// configured the result is "email offline_access openid profile". The three built-in scopes cannot
// be configured away; offline_access is the one that asks for a refresh token.
std::string scope_value(const std::vector<std::string>& configured) {
  std::set<std::string> scopes{"openid", "offline_access", "profile"};
  scopes.insert(configured.begin(), configured.end());
  std::string out;
  for (const auto& scope : scopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

// Used both when the body is not JSON and when its fields do not fit, so either failure reaches
// the caller as `network`.
LogtoError bad_token_reply(const json::Error& error) {
  return LogtoError::network("令牌响应格式错误:" + error.message);
}

}  // namespace

LogtoState::LogtoState(std::filesystem::path token_file, std::shared_ptr<LogtoHttpClient> http,
                       std::shared_ptr<DataProtector> protector, std::shared_ptr<BrowserOpener> opener,
                       SecondsClock clock)
    : token_file_(std::move(token_file)),
      http_(std::move(http)),
      protector_(std::move(protector)),
      opener_(std::move(opener)),
      clock_(std::move(clock)) {}

// Writes tokens and pending only. The configuration and the discovery document are not passed on,
// so after a restart configure has to be called again and discovery is fetched anew.
expected<void, LogtoError> LogtoState::save() {
  return save_session(token_file_, session_.tokens, session_.pending, *protector_);
}

std::shared_ptr<LogtoState> load_logto_session(std::filesystem::path token_file,
                                               std::shared_ptr<LogtoHttpClient> http,
                                               std::shared_ptr<DataProtector> protector,
                                               std::shared_ptr<BrowserOpener> opener, SecondsClock clock) {
  // Has to come before the state is built, which moves token_file and protector away.
  Persisted persisted = load_logto_state(token_file, *protector);
  auto state = std::make_shared<LogtoState>(std::move(token_file), std::move(http), std::move(protector),
                                            std::move(opener), std::move(clock));
  state->session().tokens = std::move(persisted.tokens);
  state->session().pending = std::move(persisted.pending);
  return state;
}

// Keeps time sums within range when a provider sends an enormous expires_in. Two numbers overflow
// only when they share a sign, so the sign of b alone tells which end was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string trim_endpoint(std::string_view endpoint) {
  return std::string(cut_trailing_slashes(text::trim(endpoint)));
}

// Trailing slashes do not count, so "/callback/" matches "/callback". The query is not compared,
// because the callback's query carries the provider's answer.
bool redirect_matches(const Url& stored, const Url& callback) {
  if (stored.scheme() != callback.scheme()) return false;
  if (stored.host() != callback.host()) return false;
  return cut_trailing_slashes(stored.path()) == cut_trailing_slashes(callback.path());
}

// When a name occurs more than once the first value wins.
std::optional<std::string> query_param_value(const Url& url, std::string_view key) {
  for (auto& [name, value] : url.query_pairs()) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// Takes the text between the first and second dot, or up to the end when there is no second one:
// find then gives npos and substr keeps everything. Any '=' padding is removed before decoding.
// Each failure comes back as `invalid_id_token`, with the decoder's or parser's own message.
expected<json::Value, LogtoError> decode_jwt_payload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return unexpected(LogtoError::invalid_id_token("格式不是 JWT"));
  std::string_view segment = token.substr(first + 1);
  segment = segment.substr(0, segment.find('.'));
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  auto bytes = base64url_decode(segment);
  if (!bytes) return unexpected(LogtoError::invalid_id_token(bytes.error()));
  auto value = json::parse(*bytes);
  if (!value) return unexpected(LogtoError::invalid_id_token(value.error().message));
  return std::move(*value);
}

expected<void, LogtoError> check_id_token_claims(std::string_view id_token, std::string_view issuer,
                                                 std::string_view app_id, std::int64_t now) {
  auto claims = decode_jwt_payload(id_token);
  if (!claims) return unexpected(claims.error());
  const json::Value& c = *claims;
  // Null when the payload is no object, the key is missing or the value is not a string, so the
  // three cases end in the same refusal. The pointer refers into `claims` and lasts only as long
  // as it does.
  auto string_member = [&](const char* key) -> const std::string* {
    if (!c.is_object()) return nullptr;
    auto it = c.find(key);
    return it != c.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* iss = string_member("iss");
  if (!iss || *iss != issuer) return unexpected(LogtoError::invalid_id_token("iss 与租户不一致"));

  // `aud` may be one string or an array. In an array a single matching entry is enough, and
  // entries that are not strings are skipped. Calling find on c directly is possible here because
  // the iss check has already returned for a payload that is no object.
  bool audience = false;
  if (const std::string* aud = string_member("aud")) {
    audience = *aud == app_id;
  } else if (auto it = c.find("aud"); it != c.end() && it->is_array()) {
    for (const auto& entry : *it) audience = audience || (entry.is_string() && entry.get_ref<const std::string&>() == app_id);
  }
  if (!audience) return unexpected(LogtoError::invalid_id_token("aud 不包含当前应用"));

  auto exp = c.find("exp");
  bool fresh = false;
  if (exp != c.end() && json::check_integer(*exp, true, 64)) {
    // Allows 60 s for clocks that differ: with now = 1000 an exp of 940 still passes and 939 does
    // not. A missing or non-integer exp leaves `fresh` false.
    fresh = saturating_add(now, -60) <= exp->get<std::int64_t>();
  }
  if (!fresh) return unexpected(LogtoError::invalid_id_token("已过期或缺少 exp"));
  return {};
}

expected<void, LogtoCommandError> open_in_browser(BrowserOpener& opener, const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return unexpected(LogtoCommandError{"invalid_url", "只能用浏览器打开 http(s) 地址"});
  if (auto opened = opener.open(url); !opened) return unexpected(LogtoCommandError{"open_browser_failed", opened.error()});
  return {};
}

// ---- configure and sign-in ----

expected<void, LogtoError> configure(LogtoState& state, LogtoConfig config) {
  if (blank(config.endpoint) || blank(config.app_id)) return unexpected(LogtoError::not_configured());
  config.endpoint = trim_endpoint(config.endpoint);
  // Refused at once, as every request to it would be; nothing changes.
  if (auto refused = plain_http_refusal(config.endpoint)) return unexpected(std::move(*refused));
  ClientSession& s = state.session();
  // Compared after trimming, so the same settings with an extra slash change nothing and keep the
  // cached discovery document.
  if (s.config == config) return {};
  const bool had_config = s.config.has_value();
  // Scopes are left out on purpose of the comparison: new scopes for the same endpoint and
  // application keep the user signed in.
  const bool same_client = had_config && s.config->endpoint == config.endpoint && s.config->app_id == config.app_id;
  s.config = std::move(config);
  s.discovery.reset();
  // The first configuration after a start keeps the tokens that load_logto_session read from the
  // file; clearing them here would sign the user out at every start.
  if (!had_config || same_client) return {};
  // Tokens of another provider or application are of no use here.
  s.tokens = Tokens{};
  s.pending.reset();
  return state.save();
}

expected<std::string, LogtoError> prepare_sign_in(LogtoState& state, const SignInOptions& options) {
  if (auto redirect = Url::parse(options.redirect_uri); !redirect)
    return unexpected(LogtoError::invalid_url(redirect.error()));
  ClientSession& s = state.session();
  if (!s.config) return unexpected(LogtoError::not_configured());
  // Up to the clearing of the tokens below, each failure leaves an existing sign-in as it was.
  auto discovery = fetch_discovery(s.config->endpoint, s.discovery, state.http());
  if (!discovery) return unexpected(discovery.error());

  Pending pending;
  pending.redirect_uri = options.redirect_uri;
  // 32 random bytes are 256 bits, which need 43 base64 characters, the shortest verifier PKCE
  // allows. The verifier stays here until the code is exchanged; the browser address carries only
  // its hash.
  pending.code_verifier = random_base64url(32);
  const std::string challenge = sha256_base64url(pending.code_verifier);
  // Returned unchanged by the provider, it ties the callback to this attempt; handle_callback
  // compares the two.
  pending.state = random_base64url(16);

  auto address = Url::parse(discovery->authorization_endpoint);
  if (!address) return unexpected(LogtoError::invalid_url(address.error()));
  FormPairs pairs = {
      {"client_id", s.config->app_id},
      {"redirect_uri", options.redirect_uri},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", pending.state},
      {"response_type", "code"},
      {"prompt", options.prompt.value_or("consent")},
      {"scope", scope_value(s.config->scopes)},
  };
  if (options.login_hint) pairs.emplace_back("login_hint", *options.login_hint);
  if (options.direct_sign_in)
    pairs.emplace_back("direct_sign_in", options.direct_sign_in->method + ":" + options.direct_sign_in->target);
  if (options.first_screen) pairs.emplace_back("first_screen", *options.first_screen);
  if (!options.identifiers.empty()) {
    std::string joined;
    // Joined with single blanks into one value: "email" and "phone" become "email phone".
    for (const auto& id : options.identifiers) joined += (joined.empty() ? "" : " ") + id;
    pairs.emplace_back("identifier", joined);
  }
  FormPairs extra = options.extra_params.members;
  // Ordered by name to give the same address for the same parameters; the stable sort keeps
  // entries with equal names in the order given.
  std::stable_sort(extra.begin(), extra.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pairs.insert(pairs.end(), extra.begin(), extra.end());
  address->append_query_pairs(pairs);

  // From here on the user is signed out, whatever becomes of this sign-in.
  s.tokens = Tokens{};
  s.pending = std::move(pending);
  // Saved before the address is handed out: the callback may reach a restarted program, which
  // finds verifier and state only in the file. A second call replaces the attempt, and callbacks
  // of the first then fail on their state.
  if (auto saved = state.save(); !saved) return unexpected(saved.error());
  return address->href();
}

// ---- callback ----

expected<void, LogtoError> handle_callback(LogtoState& state, std::string_view url) {
  // The checks run from the callback's shape to its state, and until all have passed the pending
  // attempt stays untouched, so a stray or foreign URL does not cost the user a sign-in in
  // progress.
  auto callback = Url::parse(url);
  if (!callback) return unexpected(LogtoError::invalid_url(callback.error()));
  ClientSession& s = state.session();
  if (!s.pending) return unexpected(LogtoError::no_session());
  auto stored = Url::parse(s.pending->redirect_uri);
  if (!stored) return unexpected(LogtoError::invalid_url(stored.error()));
  if (!redirect_matches(*stored, *callback)) return unexpected(LogtoError::redirect_mismatch());
  auto returned_state = query_param_value(*callback, "state");
  if (!returned_state || *returned_state != s.pending->state) return unexpected(LogtoError::state_mismatch());

  // The attempt is used up from here on, whatever follows.
  Pending pending = std::move(*s.pending);
  // Moving the value out leaves the optional filled, so it has to be reset. Saving before anything
  // is sent means that the same URL, delivered again, ends in `no_session` even after a restart.
  s.pending.reset();
  if (auto saved = state.save(); !saved) return unexpected(saved.error());

  // Looked at before the code, as a refusal by the provider comes without one and would otherwise
  // be reported as `missing_code`.
  if (auto error = query_param_value(*callback, "error"))
    return unexpected(LogtoError::auth_error(*error, query_param_value(*callback, "error_description").value_or("")));
  auto code = query_param_value(*callback, "code");
  if (!code) return unexpected(LogtoError::missing_code());
  if (!s.config) return unexpected(LogtoError::not_configured());
  const LogtoConfig config = *s.config;
  auto discovery = fetch_discovery(config.endpoint, s.discovery, state.http());
  if (!discovery) return unexpected(discovery.error());
  // Taken before the request so that the time spent on it shortens the token's assumed life rather
  // than lengthening it.
  const std::int64_t now = state.now();

  // redirect_uri is the one stored with the attempt, not the callback's spelling, which may differ
  // by a slash: OAuth wants the value sent with the authorization request.
  FormPairs form = {{"client_id", config.app_id},
                    {"code", *code},
                    {"code_verifier", pending.code_verifier},
                    {"redirect_uri", pending.redirect_uri},
                    {"grant_type", "authorization_code"}};
  auto reply = post_token_form(state.http(), discovery->token_endpoint, form);
  if (!reply) return unexpected(reply.error());
  if (reply->status != 200) return unexpected(token_error_from_response(*reply));
  auto parsed = json::parse(reply->body);
  if (!parsed) return unexpected(bad_token_reply(parsed.error()));
  auto tokens = json::read<TokenResponse>(*parsed);
  if (!tokens) return unexpected(bad_token_reply(tokens.error()));
  if (!tokens->id_token) return unexpected(LogtoError::invalid_id_token("响应里没有 id_token"));
  // Reads the clock again, since the exchange may have taken a while. The tokens enter the session
  // only after this check; a failure leaves it without them.
  if (auto claims = check_id_token_claims(*tokens->id_token, discovery->issuer, config.app_id, state.now()); !claims)
    return unexpected(claims.error());

  Tokens next;
  next.id_token = tokens->id_token;
  next.access_token = tokens->access_token;
  next.refresh_token = tokens->refresh_token;
  // With now = 1000 and expires_in = 3600 this is 4600. Without expires_in the time stays empty,
  // and get_access_token then goes for the refresh token at each call.
  if (tokens->expires_in) next.access_expires_at = saturating_add(now, *tokens->expires_in);
  s.tokens = std::move(next);
  return state.save();
}

// ---- tokens and claims ----

expected<std::string, LogtoError> get_access_token(LogtoState& state) {
  ClientSession& s = state.session();
  const std::int64_t now = state.now();
  Tokens& t = s.tokens;
  // Asks for more than 30 s of remaining life, so that the token does not run out on its way: with
  // now = 1000 an expiry of 1031 is served and 1030 is renewed.
  if (t.access_token && t.access_expires_at && saturating_add(now, 30) < *t.access_expires_at) return *t.access_token;
  if (!t.refresh_token) return unexpected(LogtoError::not_authenticated());
  if (!s.config) return unexpected(LogtoError::not_configured());
  const LogtoConfig config = *s.config;
  auto discovery = fetch_discovery(config.endpoint, s.discovery, state.http());
  if (!discovery) return unexpected(discovery.error());
  FormPairs form = {{"client_id", config.app_id}, {"refresh_token", *t.refresh_token}, {"grant_type", "refresh_token"}};
  auto reply = post_token_form(state.http(), discovery->token_endpoint, form);
  if (!reply) return unexpected(reply.error());

  if (reply->status == 200) {
    auto parsed = json::parse(reply->body);
    if (!parsed) return unexpected(bad_token_reply(parsed.error()));
    auto answer = json::read<TokenResponse>(*parsed);
    if (!answer) return unexpected(bad_token_reply(answer.error()));
    t.access_token = answer->access_token;
    // Cleared when the reply gives no lifetime; the old time belongs to the token just replaced.
    t.access_expires_at = answer->expires_in ? std::optional(saturating_add(now, *answer->expires_in)) : std::nullopt;
    // A provider may replace the refresh token at each use or leave it as it is; when the reply
    // has none, the present one stays in force. The save below comes before the return, or a
    // replaced token would be lost with the process.
    if (answer->refresh_token) t.refresh_token = answer->refresh_token;
    if (answer->id_token) t.id_token = answer->id_token;
    if (auto saved = state.save(); !saved) return unexpected(saved.error());
    return answer->access_token;
  }
  // A time-out or a rate limit says nothing about the refresh token: keep it for the next try.
  const bool transient = reply->status == 408 || reply->status == 429;
  // Any other 4xx is taken as a final no: the whole session is cleared and the user has to sign in
  // again. A 503, by contrast, falls through to the last line with the tokens kept, so a later
  // call can retry.
  if (reply->status >= 400 && reply->status <= 499 && !transient) {
    t = Tokens{};
    if (auto saved = state.save(); !saved) return unexpected(saved.error());
    return unexpected(LogtoError::not_authenticated());
  }
  return unexpected(token_error_from_response(*reply));
}

// Decodes the stored token at each call, without a request and without looking at exp.
expected<json::Value, LogtoError> get_id_token_claims(LogtoState& state) {
  const auto& id_token = state.session().tokens.id_token;
  if (!id_token) return unexpected(LogtoError::not_authenticated());
  return decode_jwt_payload(*id_token);
}

// Tells whether an ID token is stored, not whether the access token is still good: a session can
// count as signed in while get_access_token has to renew first.
bool is_authenticated(LogtoState& state) { return state.session().tokens.id_token.has_value(); }

// ---- sign-out ----

expected<std::optional<std::string>, LogtoError> prepare_sign_out(
    LogtoState& state, const std::optional<std::string>& post_logout_redirect_uri) {
  ClientSession& s = state.session();
  // Taken out before the tokens are cleared, because revocation further down still needs it.
  std::optional<std::string> refresh_token = std::move(s.tokens.refresh_token);
  s.tokens = Tokens{};
  s.pending.reset();
  if (auto saved = state.save(); !saved) return unexpected(saved.error());
  // An empty optional means success with no page to open. The local sign-out is complete and saved
  // by now, so the rest concerns only the provider.
  if (!s.config) return std::optional<std::string>();
  const LogtoConfig config = *s.config;
  auto discovery = fetch_discovery(config.endpoint, s.discovery, state.http());
  if (!discovery) return std::optional<std::string>();  // signed out locally; the provider is out of reach

  if (refresh_token && discovery->revocation_endpoint) {
    FormPairs form = {{"client_id", config.app_id}, {"token", *refresh_token}};
    // post_token_form answers a reply whatever its status, so only an exchange that broke down is
    // logged; either way sign-out goes on. The log gets the error code and not the token.
    if (auto revoked = post_token_form(state.http(), *discovery->revocation_endpoint, form); !revoked)
      logger(kClientLogTarget)->warn("撤销 refresh token 失败(忽略):{}", revoked.error().code());
  }
  if (!discovery->end_session_endpoint) return std::optional<std::string>();
  auto address = Url::parse(*discovery->end_session_endpoint);
  if (!address) return unexpected(LogtoError::invalid_url(address.error()));
  FormPairs pairs = {{"client_id", config.app_id}};
  if (post_logout_redirect_uri) pairs.emplace_back("post_logout_redirect_uri", *post_logout_redirect_uri);
  address->append_query_pairs(pairs);
  return std::optional(address->href());
}

}  // namespace mavren::logto

namespace mavren::json {

expected<logto::LogtoConfig, Error> Codec<logto::LogtoConfig>::read(const Value& value) {
  logto::LogtoConfig c;
  // read_record fills `c` through the references in the field list. The lambda runs only on
  // success, so moving `c` out there cannot take half-read fields.
  return read_record("struct LogtoConfig", value,
                     {required("endpoint", c.endpoint), required("appId", c.app_id), defaulted("scopes", c.scopes)})
      .map([&] { return std::move(c); });
}

expected<logto::DirectSignIn, Error> Codec<logto::DirectSignIn>::read(const Value& value) {
  logto::DirectSignIn d;
  return read_record("struct DirectSignIn", value, {required("method", d.method), required("target", d.target)})
      .map([&] { return std::move(d); });
}

// One value that is not a string, null included, refuses the whole map. Members keep the order in
// which the JSON object is walked; prepare_sign_in sorts them itself.
expected<logto::StringMap, Error> Codec<logto::StringMap>::read(const Value& value) {
  if (!value.is_object()) return unexpected(invalid_type(value, "a map"));
  logto::StringMap map;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) return unexpected(invalid_type(*it, "a string"));
    map.members.emplace_back(it.key(), it->get<std::string>());
  }
  return map;
}

// Only redirectUri is required here. Its form is not checked by this reader; prepare_sign_in
// parses it before doing anything else.
expected<logto::SignInOptions, Error> Codec<logto::SignInOptions>::read(const Value& value) {
  logto::SignInOptions o;
  return read_record("struct SignInOptions", value,
                     {required("redirectUri", o.redirect_uri), defaulted("firstScreen", o.first_screen),
                      defaulted("identifiers", o.identifiers), defaulted("directSignIn", o.direct_sign_in),
                      defaulted("loginHint", o.login_hint), defaulted("prompt", o.prompt),
                      defaulted("extraParams", o.extra_params)})
      .map([&] { return std::move(o); });
}

}  // namespace mavren::json
