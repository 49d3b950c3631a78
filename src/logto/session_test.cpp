/*
 * Drives the sign-in session end to end against a scripted identity provider on a loopback server,
 * with a recording opener in place of the system browser and a settable clock. Most tests call the
 * plain command bodies directly on one thread, so no turn is taken; the last two go through the
 * coroutines and a runtime to check the turn itself. A test usually configures the session, seeds
 * or obtains tokens, scripts the provider's next reply, runs a command, and then compares three
 * things: the result, the forms the provider received, and the token file read back from disk.
 * Reading the file separately matters because memory and disk are expected to change together.
 */
#include "logto/session.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <random>

#include "logto/base64url.h"
#include "logto/commands.h"
#include "net/testing/loopback_server.h"

namespace mavren::logto {
namespace {

namespace fs = std::filesystem;
using net::testing::LoopbackServer;

// The clock's starting value in Unix seconds. Expiry cases are written as offsets from it, so the
// limits (30 s for access tokens, 60 s of leeway for ID tokens) can be hit to the second.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kIssuer = "https://idp.example/oidc";
constexpr const char* kAppId = "app-1";
constexpr const char* kRedirect = "mavren://callback";

// Makes a token with three segments whose last one is plain text, which is enough because the
// claim check does not examine the signature.
std::string jwt(const json::Value& claims) {
  return base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(json::dump(claims)) + ".sig";
}

// `aud` is a JSON value rather than a string so that a case can pass an array, the other form an
// audience may take.
json::Value claims_for(std::int64_t exp, json::Value aud = kAppId) {
  return json::Value{{"iss", kIssuer}, {"aud", std::move(aud)}, {"exp", exp}, {"name", "Ada"}};
}

// The identity provider: discovery naming its own token and revocation endpoints, a scripted token reply,
// the form bodies it was sent, and a gate that can hold the token reply back.
class Provider {
 public:
  // The handlers run on the server's threads while the test thread scripts and inspects, so the
  // reply, the recorded forms and the gate are shared under `mutex_`.
  Provider() {
    auto& s = server_.server();
    s.Get("/t/oidc/.well-known/openid-configuration", [this](const httplib::Request&, httplib::Response& r) {
      // Counted outside the mutex, hence the atomic.
      ++discoveries_;
      r.set_content(document(), "application/json");
    });
    s.Post("/t/oidc/token", [this](const httplib::Request& q, httplib::Response& r) {
      std::unique_lock lock(mutex_);
      // The form is recorded before the gate, so a test can already read it while the reply is
      // held.
      token_forms_.push_back(q.body);
      waiting_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so `answer()` and `release()` can run meanwhile. Status and
      // body are read after the wait, so a reply scripted during the hold is the one sent.
      changed_.wait(lock, [&] { return !held_; });
      waiting_ = false;
      r.status = token_status_;
      r.set_content(token_body_, "application/json");
    });
    s.Post("/t/oidc/revoke", [this](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex_);
      revoke_forms_.push_back(q.body);
      r.status = 503;  // never looked at
    });
    EXPECT_TRUE(server_.start());
  }
  // Opens the gate so that no token handler is left waiting on it while the members are torn down.
  ~Provider() { release(); }

  // The client is given the address up to `/t` and appends
  // `/oidc/.well-known/openid-configuration` itself, which is why the handlers sit below
  // `/t/oidc`.
  std::string endpoint() const { return server_.url("/t"); }
  // Built anew for each request from the current field values. The issuer is the fixed `kIssuer`
  // and not the loopback address, whose port may vary, so tokens can be made without asking the
  // server.
  std::string document() {
    json::Value d = {{"issuer", kIssuer},
                     {"authorization_endpoint", authorization_},
                     {"token_endpoint", server_.url("/t/oidc/token")},
                     {"revocation_endpoint", server_.url("/t/oidc/revoke")},
                     {"end_session_endpoint", end_session_}};
    return json::dump(d);
  }
  // The reply stays in force for later token requests until it is replaced.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    token_status_ = status;
    token_body_ = std::move(body);
  }
  void answer_tokens(const json::Value& reply) { answer(200, json::dump(reply)); }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Needs `hold()` beforehand. With the gate open the handler sets and clears `waiting_` without
  // letting go of the mutex, so this wait would miss the request and block.
  void wait_for_token_request() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  std::vector<std::string> token_forms() {
    std::lock_guard lock(mutex_);
    return token_forms_;
  }
  std::vector<std::string> revoke_forms() {
    std::lock_guard lock(mutex_);
    return revoke_forms_;
  }
  int discoveries() const { return discoveries_; }

  // Set these before the discovery document is fetched: the session caches it, so a later change
  // is not seen until the cache is dropped.
  std::string authorization_ = "https://idp.example/oidc/auth";
  std::string end_session_ = "https://idp.example/oidc/session/end";

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool waiting_ = false;
  int token_status_ = 200;
  std::string token_body_;
  std::vector<std::string> token_forms_;
  std::vector<std::string> revoke_forms_;
  std::atomic<int> discoveries_{0};
  LoopbackServer server_{LoopbackServer::Scheme::Http};  // last: stopped before what its handlers use
};

// Records addresses in place of opening them. An address is recorded before the scripted failure
// is returned, so failed attempts appear in the list too.
class CapturingOpener final : public BrowserOpener {
 public:
  expected<void, std::string> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened.push_back(url);
    if (failure) return unexpected(*failure);
    return {};
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return opened;
  }
  // While set, `open` fails with this text. It is read on the thread that runs the command, so
  // change it between commands and not during one.
  std::optional<std::string> failure;

 private:
  std::mutex mutex_;
  std::vector<std::string> opened;
};

SignInOptions options_for(std::string redirect_uri) {
  SignInOptions options;
  options.redirect_uri = std::move(redirect_uri);
  return options;
}

// Gives each test its own directory, provider and state. `state_` is declared last and so is
// destroyed first, while the clock value its lambda reads through `this` still exists.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("logto-session-" + std::to_string(random()));
    // Neither directory is created here; the first save has to make them.
    file_ = root_ / "auth" / "logto.json";
    http_ = *build_logto_http_client("Mavren-Client/1.0.0");
    // Comes last because `start()` uses the file path and the HTTP client set above.
    state_ = start();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Each call makes a new protector over the same two key files, so what one has written another
  // can read, as after a restart.
  std::shared_ptr<DataProtector> protector() {
    return std::make_shared<TokenProtector>(key_file_store(root_ / "a.key"), key_file_store(root_ / "b.key"));
  }
  // A start of the client: the session as the token file has it.
  std::shared_ptr<LogtoState> start() {
    return load_logto_session(file_, http_, protector(), opener_, [this] { return now_.load(); });
  }
  // Decodes the file with a protector of its own, so the result shows what was really saved and
  // not what the session holds in memory.
  Persisted on_disk() {
    auto p = protector();
    return load_logto_state(file_, *p);
  }
  LogtoConfig config(std::string app_id = kAppId) { return LogtoConfig{provider_.endpoint(), app_id, {}}; }

  // A failed assertion here leaves just this helper; the test is marked as failed but runs on.
  void configured() { ASSERT_TRUE(configure(*state_, config())); }
  // Replaces the tokens and leaves a pending sign-in alone. No configuration is needed, so it can
  // also run before `configured()`.
  void signed_in(Tokens tokens) {
    state_->session().tokens = tokens;
    ASSERT_TRUE(state_->save());
  }
  // sign_in, then the pending state returned with a code as the provider would.
  std::string begin_sign_in() {
    auto url = prepare_sign_in(*state_, options_for(kRedirect));
    EXPECT_TRUE(url) << url.error().message();
    return url ? *url : "";
  }
  // Takes the state out of the authorization address, so the callback matches that sign-in and no
  // other. The state is base64url and can go into the query without escaping.
  std::string callback_for(const std::string& authorization_url, const std::string& extra = "&code=c-1") {
    auto url = Url::parse(authorization_url);
    return std::string(kRedirect) + "?state=" + *query_param_value(*url, "state") + extra;
  }

  fs::path root_;
  fs::path file_;
  // Atomic because the commands read the clock on the blocking pool while the test thread owns the
  // value.
  std::atomic<std::int64_t> now_{kNow};
  Provider provider_;
  std::shared_ptr<LogtoHttpClient> http_;
  std::shared_ptr<CapturingOpener> opener_ = std::make_shared<CapturingOpener>();
  std::shared_ptr<LogtoState> state_;
};

FormPairs query_of(const std::string& url) { return Url::parse(url)->query_pairs(); }

// ---- configure ----

TEST_F(SessionTest, ConfigureNormalisesAndKeepsWhatDidNotChange) {
  // Puts tokens in the file and then restarts, so the next `configure` meets saved tokens with no
  // earlier configuration to compare against.
  signed_in(Tokens{"id", "refresh", "access", kNow + 999});
  state_ = start();
  // The first configure after a start keeps the file's tokens.
  ASSERT_TRUE(configure(*state_, LogtoConfig{"  " + provider_.endpoint() + "//  ", kAppId, {"a", "b"}}));
  EXPECT_EQ(state_->session().config->endpoint, provider_.endpoint());
  // Fills the discovery cache directly, so the following steps can tell whether `configure` kept
  // or dropped it.
  ASSERT_TRUE(fetch_discovery(state_->session().config->endpoint, state_->session().discovery, *http_));

  // Identical after normalisation: discovery kept.
  ASSERT_TRUE(configure(*state_, LogtoConfig{provider_.endpoint() + "/", kAppId, {"a", "b"}}));
  EXPECT_TRUE(state_->session().discovery);
  // A blank appId fails and the configuration stays.
  auto blank = configure(*state_, LogtoConfig{provider_.endpoint(), "   ", {}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, LogtoErrorKind::kNotConfigured);
  // The scopes still being `a`, `b` shows that the refused call did not store its empty list.
  EXPECT_EQ(state_->session().config->scopes, (std::vector<std::string>{"a", "b"}));
  // Scopes in another order: discovery dropped, tokens kept.
  ASSERT_TRUE(configure(*state_, LogtoConfig{provider_.endpoint(), kAppId, {"b", "a"}}));
  // Scopes are compared as an ordered list, so `b`, `a` counts as a change even though the set is
  // the same.
  EXPECT_FALSE(state_->session().discovery);
  EXPECT_EQ(on_disk().tokens.id_token, "id");
  // Another application: tokens and pending gone, the file removed.
  state_->session().pending = Pending{kRedirect, "s", "v"};
  ASSERT_TRUE(configure(*state_, LogtoConfig{provider_.endpoint(), "app-2", {}}));
  EXPECT_EQ(state_->session().tokens, Tokens{});
  EXPECT_FALSE(state_->session().pending);
  // With neither tokens nor a pending sign-in left, saving removes the file instead of writing an
  // empty one.
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SessionTest, ConfigureRefusesPlainHttpToAnotherComputerAndChangesNothing) {
  configured();
  signed_in(Tokens{"id", "refresh", "access", kNow + 999});
  ASSERT_TRUE(fetch_discovery(state_->session().config->endpoint, state_->session().discovery, *http_));
  const LogtoConfig before = *state_->session().config;
  for (const std::string endpoint :
       {"http://192.0.2.2:3001", "HTTP://192.0.2.2", "http://3221225986", "http://[::ffff:192.0.2.2]",
        "http://127.0.0.1:1@192.0.2.2", "http://127.0.0.1\\@192.0.2.2:3001", "http://192.0.2.2\\@127.0.0.1"}) {
    auto refused = configure(*state_, LogtoConfig{endpoint + "/", "app-2", {}});
    ASSERT_FALSE(refused) << endpoint;
    // The address in the message lacks the `/` added in the call, so the check works on the
    // trimmed endpoint.
    EXPECT_EQ(refused.error(), LogtoError::invalid_url("明文 http 只能发往本机:" + endpoint)) << endpoint;
  }
  // The refused calls named `app-2`, which would have cleared the tokens had it been accepted;
  // configuration, discovery and file must all be untouched.
  EXPECT_EQ(state_->session().config, before);
  EXPECT_TRUE(state_->session().discovery);
  EXPECT_EQ(on_disk().tokens.id_token, "id");
  // A server on this computer by any of its names, and https anywhere, are taken.
  for (const std::string endpoint : {"http://localhost:3001", "http://127.1.2.3", "http://[::1]:3001", "https://192.0.2.2"}) {
    EXPECT_TRUE(configure(*state_, LogtoConfig{endpoint, kAppId, {}})) << endpoint;
  }
}

// ---- sign_in ----

TEST_F(SessionTest, SignInSavesPendingClearsTokensAndBuildsTheAddressInOrder) {
  configured();
  signed_in(Tokens{"id", "refresh", "access", kNow + 999});
  auto url = prepare_sign_in(*state_, options_for(kRedirect));
  ASSERT_TRUE(url) << url.error().message();
  FormPairs q = query_of(*url);
  // The parameter order is part of what is checked, and the indexes below rely on it: 2 is the
  // challenge, 4 the state, 6 the prompt.
  ASSERT_EQ(q.size(), 8u);
  std::vector<std::string> keys;
  for (auto& [k, v] : q) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "redirect_uri", "code_challenge", "code_challenge_method",
                                            "state", "response_type", "prompt", "scope"}));
  EXPECT_EQ(q[0].second, kAppId);
  EXPECT_EQ(q[1].second, kRedirect);
  EXPECT_EQ(q[3].second, "S256");
  EXPECT_EQ(q[6].second, "consent");
  // The configuration has no scopes, so these three are added by the client itself, sorted and
  // joined by spaces that the form encoding turns into `+`.
  EXPECT_NE(url->find("scope=offline_access+openid+profile"), std::string::npos) << *url;

  Persisted disk = on_disk();
  // The old tokens go as soon as the new sign-in is recorded, not when it completes.
  EXPECT_EQ(disk.tokens, Tokens{});
  ASSERT_TRUE(disk.pending);
  EXPECT_EQ(disk.pending->redirect_uri, kRedirect);
  EXPECT_EQ(disk.pending->state, q[4].second);
  // The lengths follow from unpadded base64url at 6 bits a character: 16 bytes give 22 characters
  // and 32 bytes give 43. PKCE accepts no verifier shorter than 43.
  EXPECT_EQ(disk.pending->state.size(), 22u);
  EXPECT_EQ(disk.pending->code_verifier.size(), 43u);
  // The challenge is the verifier's SHA-256.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(disk.pending->code_verifier.data()), disk.pending->code_verifier.size(),
         digest);
  // The challenge encodes the 32 raw digest bytes, not their hexadecimal text; the provider
  // repeats this sum when the verifier arrives with the code.
  EXPECT_EQ(q[2].second, base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  for (const auto& value : {disk.pending->state, disk.pending->code_verifier, q[2].second})
    EXPECT_EQ(value.find_first_of("=+/"), std::string::npos) << value;

  // A second sign-in makes fresh values.
  auto again = prepare_sign_in(*state_, options_for(kRedirect));
  ASSERT_TRUE(again);
  EXPECT_NE(on_disk().pending->state, disk.pending->state);
  EXPECT_NE(on_disk().pending->code_verifier, disk.pending->code_verifier);
  EXPECT_EQ(provider_.discoveries(), 1);  // the cached document served the second
}

TEST_F(SessionTest, SignInOptionsBecomeTheirParameters) {
  // The endpoint already has a query, so the parameters must be joined with `&` and `tenant=x`
  // must survive.
  provider_.authorization_ = "https://idp.example/oidc/auth?tenant=x";
  // The repeated `email` appears once in the address, merged in sorted order with the three scopes
  // the client adds.
  ASSERT_TRUE(configure(*state_, LogtoConfig{provider_.endpoint(), kAppId, {"profile", "email", "email"}}));
  // Null or absent options are left out, while an empty `loginHint` or `prompt` is sent empty.
  // Extra parameters are sorted by name and appended, so an extra `prompt=none` stands beside
  // `prompt=consent` and does not replace it. The array form fills the members in their declared
  // order.
  struct Case {
    const char* options;
    const char* expected_tail;  // the query after the scope
  } cases[] = {
      {R"({"redirectUri":"mavren://callback"})", ""},
      {R"({"redirectUri":"mavren://callback","prompt":null,"loginHint":null,"identifiers":[]})", ""},
      {R"({"redirectUri":"mavren://callback","prompt":"","loginHint":""})", "&login_hint="},
      {R"({"redirectUri":"mavren://callback","directSignIn":{"method":"a","target":"b"},"firstScreen":"register",)"
       R"("identifiers":["email","phone"]})",
       "&direct_sign_in=a%3Ab&first_screen=register&identifier=email+phone"},
      {R"({"redirectUri":"mavren://callback","extraParams":{"z":"1","a":"2","prompt":"none"}})",
       "&a=2&prompt=none&z=1"},
      {R"(["mavren://callback","register"])", "&first_screen=register"},
  };
  for (const auto& c : cases) {
    auto options = json::read<SignInOptions>(*json::parse(c.options));
    ASSERT_TRUE(options) << c.options << ": " << options.error().message;
    auto url = prepare_sign_in(*state_, *options);
    ASSERT_TRUE(url) << c.options;
    EXPECT_TRUE(url->starts_with("https://idp.example/oidc/auth?tenant=x&client_id=app-1&")) << *url;
    auto scope = url->find("&scope=email+offline_access+openid+profile");
    ASSERT_NE(scope, std::string::npos) << *url;
    EXPECT_EQ(url->substr(scope + std::string_view("&scope=email+offline_access+openid+profile").size()),
              c.expected_tail)
        << c.options;
    // An empty prompt is a value of its own and suppresses the default; null or a missing member
    // gives `consent`.
    const bool empty_prompt = std::string_view(c.options).find(R"("prompt":"")") != std::string_view::npos;
    EXPECT_NE(url->find(empty_prompt ? "&prompt=&" : "&prompt=consent&"), std::string::npos) << *url;
  }
  // Wrong types are refused when the options are read: a number for a string, a non-string extra
  // value, and a direct sign-in without `method`. Null is refused for `identifiers` although
  // `prompt` accepts it.
  for (const char* bad : {R"({"redirectUri":"x","prompt":1})", R"({"redirectUri":"x","extraParams":{"a":1}})",
                          R"({"redirectUri":"x","identifiers":null})", R"({"redirectUri":"x","directSignIn":{"target":"b"}})"}) {
    EXPECT_FALSE(json::read<SignInOptions>(*json::parse(bad))) << bad;
  }
}

TEST_F(SessionTest, SignInFailuresLeaveTheSessionAsItWas) {
  signed_in(Tokens{"id", "refresh", "access", kNow + 999});
  // Not configured; then a relative redirect; then an authorization endpoint that is no URL.
  auto unconfigured = prepare_sign_in(*state_, options_for(kRedirect));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().kind, LogtoErrorKind::kNotConfigured);
  configured();
  auto relative = prepare_sign_in(*state_, options_for("/callback"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, LogtoErrorKind::kInvalidUrl);
  // Takes effect because the relative redirect was refused before a discovery document had been
  // cached; otherwise the old endpoint would still be used.
  provider_.authorization_ = "not a url";
  auto bad = prepare_sign_in(*state_, options_for(kRedirect));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, LogtoErrorKind::kInvalidUrl);
  // The tokens outlive all three failures, so they are dropped only once the whole address could
  // be built.
  EXPECT_EQ(on_disk().tokens.id_token, "id");
  EXPECT_FALSE(on_disk().pending);
}

TEST(OpenInBrowser, OnlyLowerCaseHttpAddressesReachTheOpener) {
  CapturingOpener opener;
  const LogtoCommandError refused{"invalid_url", "只能用浏览器打开 http(s) 地址"};
  EXPECT_EQ(open_in_browser(opener, "HTTPS://idp.example/").error(), refused);
  EXPECT_EQ(open_in_browser(opener, "mavren://x").error(), refused);
  EXPECT_TRUE(open_in_browser(opener, "http://"));
  opener.failure = "no browser";
  EXPECT_EQ(open_in_browser(opener, "https://idp.example/").error(),
            (LogtoCommandError{"open_browser_failed", "no browser"}));
  // The refused addresses are absent, and the one the opener failed on is present.
  EXPECT_EQ(opener.urls(), (std::vector<std::string>{"http://", "https://idp.example/"}));
}

// ---- handle_callback ----

TEST_F(SessionTest, CallbackExchangesTheCodeAndSavesTheTokens) {
  configured();
  std::string authorization = begin_sign_in();
  // Read before the callback, which erases the pending sign-in and with it the verifier needed for
  // the comparison below.
  Pending pending = *on_disk().pending;
  provider_.answer_tokens({{"access_token", "at-1"}, {"id_token", jwt(claims_for(kNow + 3600))},
                           {"refresh_token", "rt-1"}, {"expires_in", 3600}, {"token_type", "Bearer"}});
  // In the query `c+1` decodes to `c 1`. The exchange encodes it again, so the form shows `c+1`;
  // sending the raw text on would give `c%2B1`.
  ASSERT_TRUE(handle_callback(*state_, callback_for(authorization, "&code=c+1")));

  ASSERT_EQ(provider_.token_forms().size(), 1u);
  EXPECT_EQ(provider_.token_forms()[0],
            "client_id=app-1&code=c+1&code_verifier=" + pending.code_verifier +
                "&redirect_uri=mavren%3A%2F%2Fcallback&grant_type=authorization_code");
  Persisted disk = on_disk();
  EXPECT_FALSE(disk.pending);
  // The stored expiry is the clock's time plus `expires_in`, here `kNow` + 3600, and is separate
  // from the ID token's own `exp`.
  EXPECT_EQ(disk.tokens, (Tokens{jwt(claims_for(kNow + 3600)), "rt-1", "at-1", kNow + 3600}));
  EXPECT_TRUE(is_authenticated(*state_));
  EXPECT_EQ(get_id_token_claims(*state_)->at("name"), "Ada");
  // The same address again finds no sign-in in progress.
  auto again = handle_callback(*state_, callback_for(authorization));
  EXPECT_EQ(again.error().kind, LogtoErrorKind::kNoSession);
}

// An address that does not prove it belongs to this sign-in must not end it, or a stray link could
// cancel a sign-in in progress. With two `state` parameters the first one counts, so the correct
// second value does not help.
TEST_F(SessionTest, CallbackFailuresBeforeTheStateCheckKeepThePendingSignIn) {
  configured();
  std::string authorization = begin_sign_in();
  std::string state = *query_param_value(*Url::parse(authorization), "state");
  struct Case {
    std::string url;
    LogtoErrorKind kind;
  } cases[] = {
      {"https://app.example/callback?state=" + state, LogtoErrorKind::kRedirectMismatch},
      {"mavren://other?state=" + state, LogtoErrorKind::kRedirectMismatch},
      {"mavren://callback/more?state=" + state, LogtoErrorKind::kRedirectMismatch},
      {"mavren://callback?code=c", LogtoErrorKind::kStateMismatch},
      {"mavren://callback?state=wrong&state=" + state, LogtoErrorKind::kStateMismatch},
      {"callback?state=" + state, LogtoErrorKind::kInvalidUrl},
  };
  for (const auto& c : cases) {
    auto result = handle_callback(*state_, c.url);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error().kind, c.kind) << c.url;
  }
  EXPECT_EQ(on_disk().pending->state, state);
  // No code is sent to the provider until redirect and state have both matched.
  EXPECT_TRUE(provider_.token_forms().empty());
}

// Once the state matches, the pending sign-in is spent whatever follows. The provider's `error`
// wins over a code in the same address, a 201 reply is not taken as success, and an ID token 61 s
// past its expiry is just outside the leeway.
TEST_F(SessionTest, CallbackFailuresAfterTheStateCheckUseUpTheSignIn) {
  configured();
  struct Case {
    std::string extra;
    int status;
    std::string body;
    LogtoErrorKind kind;
    std::string detail;
  } cases[] = {
      {"&error=access_denied&code=c", 200, "", LogtoErrorKind::kAuthError, ""},
      {"", 200, "", LogtoErrorKind::kMissingCode, ""},
      {"&code=c", 201, "{}", LogtoErrorKind::kTokenExchangeFailed, ""},
      {"&code=c", 200, "not json", LogtoErrorKind::kNetwork, ""},
      {"&code=c", 200, R"({"access_token":"a"})", LogtoErrorKind::kInvalidIdToken, "响应里没有 id_token"},
      {"&code=c", 200, json::dump(json::Value{{"access_token", "a"}, {"id_token", jwt(claims_for(kNow - 61))}}),
       LogtoErrorKind::kInvalidIdToken, "已过期或缺少 exp"},
  };
  for (const auto& c : cases) {
    // Each case needs a sign-in of its own because the case before it has used up the last one.
    std::string authorization = begin_sign_in();
    provider_.answer(c.status, c.body);
    auto result = handle_callback(*state_, callback_for(authorization, c.extra));
    ASSERT_FALSE(result) << c.extra << c.body;
    EXPECT_EQ(result.error().kind, c.kind) << c.extra << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(result.error().detail, c.detail);
    }
    EXPECT_FALSE(fs::exists(file_)) << c.extra << c.body;  // no pending, no tokens: nothing kept
  }
  // Six cases, of which the first two stop before the exchange.
  EXPECT_EQ(provider_.token_forms().size(), 4u);  // neither the provider's error nor a missing code is sent
}

// The pending sign-in comes back from the file but the configuration lives in memory only. The
// state check passes first, so the sign-in is used up even though the exchange cannot start.
TEST_F(SessionTest, CallbackAfterARestartNeedsAConfiguration) {
  configured();
  std::string authorization = begin_sign_in();
  state_ = start();
  auto result = handle_callback(*state_, callback_for(authorization));
  EXPECT_EQ(result.error().kind, LogtoErrorKind::kNotConfigured);
  EXPECT_FALSE(fs::exists(file_));
}

// ---- ID tokens ----

TEST(IdToken, ClaimsAreCheckedInOrderWithTheLeeway) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // An `exp` of `kNow` - 60 is the last that passes, and the largest `exp` must not wrap when
  // leeway is applied. A string or floating-point `exp` is refused even when its value equals
  // `kNow`. The issuer must match exactly, including a final `/`. An `aud` array passes if one
  // entry is the application, and entries that are not strings are passed over.
  struct Case {
    json::Value claims;
    std::string issuer;
    std::string detail;  // empty: passes
  } cases[] = {
      {claims_for(kNow - 60), kIssuer, ""},
      {claims_for(kNow - 61), kIssuer, "已过期或缺少 exp"},
      {claims_for(max), kIssuer, ""},
      {json::Value{{"iss", kIssuer}, {"aud", kAppId}, {"exp", std::to_string(kNow)}}, kIssuer, "已过期或缺少 exp"},
      {json::Value{{"iss", kIssuer}, {"aud", kAppId}, {"exp", 1.8e9}}, kIssuer, "已过期或缺少 exp"},
      {claims_for(kNow), std::string(kIssuer) + "/", "iss 与租户不一致"},
      {claims_for(kNow, json::Value::array({"other", kAppId})), kIssuer, ""},
      {claims_for(kNow, json::Value::array({7, kAppId})), kIssuer, ""},
      {claims_for(kNow, json::Value::array()), kIssuer, "aud 不包含当前应用"},
      {json::Value{{"iss", kIssuer}, {"exp", kNow}}, kIssuer, "aud 不包含当前应用"},
      {json::Value::array({1}), kIssuer, "iss 与租户不一致"},
  };
  for (const auto& c : cases) {
    auto result = check_id_token_claims(jwt(c.claims), c.issuer, kAppId, kNow);
    if (c.detail.empty()) {
      EXPECT_TRUE(result) << json::dump(c.claims) << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << json::dump(c.claims);
      EXPECT_EQ(result.error(), LogtoError::invalid_id_token(c.detail)) << json::dump(c.claims);
    }
  }
  // A clock at the bottom of the range does not wrap when the leeway is taken off.
  EXPECT_TRUE(check_id_token_claims(jwt(claims_for(kNow)), kIssuer, kAppId, std::numeric_limits<std::int64_t>::min()));
}

TEST(IdToken, PayloadDecoding) {
  std::string payload = base64url_encode(R"({"a":1})");
  // Two segments are enough; the signature part may be missing.
  EXPECT_EQ(decode_jwt_payload("h." + payload)->at("a"), 1);
  EXPECT_EQ(decode_jwt_payload(base64url_encode(R"({"a":1})")).error().detail, "格式不是 JWT");
  // The four bytes `"x" ` encode to six characters plus `==`, so this covers padding as well as
  // white space after the JSON value.
  EXPECT_EQ(*decode_jwt_payload("h." + base64url_encode("\"x\" ") + "==.s"), "x");  // padding accepted
  auto empty = decode_jwt_payload("h..s");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, LogtoErrorKind::kInvalidIdToken);
  // An empty payload is not valid JSON. The detail's wording is left open here; it just has to say
  // something.
  EXPECT_FALSE(empty.error().detail.empty());
  // `+` and `/` belong to the standard base64 alphabet, not the URL-safe one used in tokens.
  EXPECT_FALSE(decode_jwt_payload("h.a+b/.s"));
}

// ---- get_access_token ----

TEST_F(SessionTest, AccessTokenIsHandedOutOnlyWithMoreThanThirtySecondsLeft) {
  configured();
  provider_.answer_tokens({{"access_token", "new"}, {"expires_in", 3600}});
  // More than 30 s must remain: 31 is handed out and 30 is refreshed. A token without an expiry
  // counts as stale, and the lowest 64-bit value must do so too, without wrapping when the clock's
  // time is subtracted.
  struct Case {
    std::optional<std::int64_t> expires_at;
    bool refreshes;
  } cases[] = {{kNow + 31, false}, {kNow + 30, true}, {kNow + 29, true}, {std::nullopt, true},
               {std::numeric_limits<std::int64_t>::min(), true}};
  for (const auto& c : cases) {
    signed_in(Tokens{"id", "rt", "old", c.expires_at});
    // The provider keeps the forms of earlier cases, so the difference is what tells whether this
    // call went out.
    std::size_t before = provider_.token_forms().size();
    auto token = get_access_token(*state_);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(*token, c.refreshes ? "new" : "old");
    EXPECT_EQ(provider_.token_forms().size() - before, c.refreshes ? 1u : 0u);
  }
  EXPECT_EQ(provider_.token_forms().back(), "client_id=app-1&refresh_token=rt&grant_type=refresh_token");
  // A refresh stores its start instant plus the lifetime; the reply's missing tokens keep the old ones.
  EXPECT_EQ(on_disk().tokens, (Tokens{"id", "rt", "new", kNow + 3600}));
  // A lifetime that would carry the expiry past the 64-bit range is held at its end.
  provider_.answer_tokens({{"access_token", "long"}, {"expires_in", std::numeric_limits<std::int64_t>::max()}});
  signed_in(Tokens{"id", "rt", "old", kNow});
  EXPECT_EQ(*get_access_token(*state_), "long");
  EXPECT_EQ(on_disk().tokens.access_expires_at, std::numeric_limits<std::int64_t>::max());
  // A fresh token needs no configuration.
  state_->session().config.reset();
  // The previous refresh left an expiry at the top of the range, so the token is handed out from
  // memory; a refresh would need the configuration for its endpoint and client id.
  EXPECT_EQ(*get_access_token(*state_), "long");
}

// A refusal of the refresh token (400, 401) ends the session. A passing condition (408, 429, 500)
// or an unreadable reply keeps the tokens, so the user need not sign in again after an outage.
TEST_F(SessionTest, RefreshRepliesDecideTheSession) {
  configured();
  const Tokens stale{"id", "rt", "old", kNow};
  struct Case {
    int status;
    std::string body;
    std::optional<LogtoErrorKind> kind;  // none: success
    bool tokens_kept;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", LogtoErrorKind::kNotAuthenticated, false},
      {401, "", LogtoErrorKind::kNotAuthenticated, false},
      {408, "", LogtoErrorKind::kTokenExchangeFailed, true},
      {429, "", LogtoErrorKind::kTokenExchangeFailed, true},
      {500, R"({"error":"server_error"})", LogtoErrorKind::kTokenExchangeFailed, true},
      {200, "not json", LogtoErrorKind::kNetwork, true},
      {200, R"({"access_token":"a2","refresh_token":"rt2","id_token":"id2"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    signed_in(stale);
    provider_.answer(c.status, c.body);
    auto result = get_access_token(*state_);
    if (c.kind) {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error().kind, *c.kind) << c.status;
      if (*c.kind == LogtoErrorKind::kTokenExchangeFailed) {
        EXPECT_EQ(result.error().status, c.status);
      }
    } else {
      EXPECT_EQ(*result, "a2");
      // Without `expires_in` no expiry is stored, not even the old one, so the next request for a
      // token refreshes again.
      EXPECT_EQ(on_disk().tokens, (Tokens{"id2", "rt2", "a2", std::nullopt}));
      continue;
    }
    EXPECT_EQ(on_disk().tokens == stale, c.tokens_kept) << c.status;
    if (!c.tokens_kept) {
      EXPECT_FALSE(fs::exists(file_)) << c.status;
    }
  }
  // A refusal keeps a sign-in in progress.
  signed_in(stale);
  state_->session().pending = Pending{kRedirect, "s", "v"};
  provider_.answer(400, "");
  ASSERT_FALSE(get_access_token(*state_));
  // The refusal removes the tokens alone, and the pending sign-in keeps the file in existence.
  EXPECT_EQ(on_disk(), (Persisted{Tokens{}, Pending{kRedirect, "s", "v"}}));
  // Without a refresh token nothing is asked of anyone.
  std::size_t sent = provider_.token_forms().size();
  EXPECT_EQ(get_access_token(*state_).error().kind, LogtoErrorKind::kNotAuthenticated);
  EXPECT_EQ(provider_.token_forms().size(), sent);
}

// ---- sign_out ----

TEST_F(SessionTest, SignOutClearsFirstThenRevokesAndGivesTheEndSessionPage) {
  signed_in(Tokens{"id", "rt", "at", kNow + 999});
  // Not configured: local only.
  ASSERT_EQ(*prepare_sign_out(*state_, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(file_));
  // Without a configuration there is no endpoint to ask, so sign-out is purely local and still
  // succeeds.
  EXPECT_EQ(provider_.discoveries(), 0);

  configured();
  std::string authorization = begin_sign_in();
  // The pending sign-in stays from the line above, so sign-out now has both tokens and a pending
  // sign-in to clear.
  signed_in(Tokens{"id", "rt", "at", kNow + 999});
  auto page = prepare_sign_out(*state_, std::string("mavren://signed-out"));
  ASSERT_TRUE(page && *page);
  EXPECT_EQ(**page, "https://idp.example/oidc/session/end?client_id=app-1&post_logout_redirect_uri=mavren%3A%2F%2Fsigned-out");
  // The refresh token is the one revoked. The provider answers 503, yet the sign-out above
  // succeeded.
  EXPECT_EQ(provider_.revoke_forms(), (std::vector<std::string>{"client_id=app-1&token=rt"}));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(is_authenticated(*state_));
  // Sign-out also cancels the sign-in that was in progress, so a late callback cannot sign the
  // user back in.
  EXPECT_EQ(handle_callback(*state_, callback_for(authorization)).error().kind, LogtoErrorKind::kNoSession);
  // Again: nothing to revoke, the page all the same; an empty redirect is sent empty.
  EXPECT_EQ(**prepare_sign_out(*state_, std::string()),
            "https://idp.example/oidc/session/end?client_id=app-1&post_logout_redirect_uri=");
  EXPECT_EQ(provider_.revoke_forms().size(), 1u);
}

// ---- the commands as tasks ----

template <class T>
std::future<T> spawn(Runtime& runtime, asio::awaitable<T> task) {
  // Shared because the completion handler runs after this function has returned and needs the
  // promise until then. If the task threw, the value argument means nothing and the exception
  // alone is passed on through the future.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime.executor(), std::move(task), [promise](std::exception_ptr e, T value) {
    if (e) promise->set_exception(e);
    else promise->set_value(std::move(value));
  });
  return future;
}

TEST_F(SessionTest, CommandsRunOneAtATimeInArrivalOrder) {
  Runtime runtime;
  configured();
  // With no expiry the first token request must refresh, which keeps it at the provider for as
  // long as the gate is closed.
  signed_in(Tokens{"id", "rt", "old", std::nullopt});
  provider_.answer_tokens({{"access_token", "new"}, {"expires_in", 3600}});
  provider_.hold();
  auto refresh = spawn(runtime, get_access_token_command(runtime, state_));
  // Makes sure the refresh already has the turn before the other two are queued; otherwise the
  // query could run first.
  provider_.wait_for_token_request();
  auto query = spawn(runtime, is_authenticated_command(runtime, state_));
  auto second = spawn(runtime, get_access_token_command(runtime, state_));
  // The query needs nothing from the network, so its waiting can come only from the turn held by
  // the refresh.
  EXPECT_EQ(query.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  provider_.release();
  EXPECT_EQ(*refresh.get(), "new");
  EXPECT_TRUE(*query.get());
  EXPECT_EQ(*second.get(), "new");
  EXPECT_EQ(provider_.token_forms().size(), 1u);  // the waiter found the new token fresh
  runtime.shutdown();
}

TEST_F(SessionTest, SignInAndSignOutCommandsOpenTheBrowserAfterTheirWork) {
  Runtime runtime;
  ASSERT_TRUE(spawn(runtime, configure_command(runtime, state_, config())).get());
  ASSERT_TRUE(spawn(runtime, sign_in_command(runtime, state_, options_for(kRedirect))).get());
  ASSERT_EQ(opener_->urls().size(), 1u);
  EXPECT_TRUE(opener_->urls()[0].starts_with("https://idp.example/oidc/auth?client_id=app-1&"));
  auto bad = spawn(runtime, handle_callback_command(runtime, state_, "mavren://callback?state=x")).get();
  // The command turns the error kind into a text code for the page and passes the message along
  // unchanged.
  EXPECT_EQ(bad.error(), (LogtoCommandError{"state_mismatch", LogtoError::state_mismatch().message()}));

  // A browser that cannot open fails sign_in, but the sign-in stays recorded; sign_out only logs it.
  opener_->failure = "no browser";
  auto failed = spawn(runtime, sign_in_command(runtime, state_, options_for(kRedirect))).get();
  EXPECT_EQ(failed.error().code, "open_browser_failed");
  // The pending sign-in is saved before the browser is tried, so a callback could still complete
  // it.
  EXPECT_TRUE(on_disk().pending);
  EXPECT_TRUE(spawn(runtime, sign_out_command(runtime, state_, std::nullopt)).get());
  // Recorded although the opener failed. With no redirect given the parameter is left out, whereas
  // an empty string would be sent as an empty parameter.
  EXPECT_EQ(opener_->urls().back(), "https://idp.example/oidc/session/end?client_id=app-1");
  EXPECT_FALSE(fs::exists(file_));
  runtime.shutdown();
}

}  // namespace
}  // namespace mavren::logto
