/*
 * Runs the sign-in HTTP client against real servers on this computer and checks what it accepts,
 * refuses and sends. Each server test registers its handlers, starts the server, then calls
 * fetch_discovery or post_token_form from the test thread while the handlers answer on the
 * server's side; what both sides touch is guarded by a mutex, atomic, or read after the reply.
 * Refusals are proved twice: by the error returned and by a count of connections or requests that
 * must stay at zero. Tests over https set a test CA file first and clear it afterwards. The later
 * tests exercise the pure readers and the clock without a server.
 */
#include "logto/oidc_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "net/testing/loopback_server.h"

namespace mavren::logto {
namespace {

using net::testing::LoopbackServer;

// The baseline document, which tests copy and change one key at a time. It has a null
// end_session_endpoint, no userinfo_endpoint, and two keys OidcConfig has no field for, so reading
// it also shows that null counts as absent and that unknown keys are passed over.
constexpr const char* kDocument =
    R"({"issuer":"https://idp.example/oidc","authorization_endpoint":"https://idp.example/oidc/auth",)"
    R"("token_endpoint":"https://idp.example/oidc/token","revocation_endpoint":"https://idp.example/oidc/revoke",)"
    R"("end_session_endpoint":null,"jwks_uri":"https://idp.example/oidc/jwks","scopes_supported":["openid"]})";

constexpr const char* kUserAgent = "Mavren-Client/1.0.0";

// A new client for each call. Without an argument it has the defaults of HttpSettings: 10 s to
// connect, 30 s in total, replies up to 1 MiB.
std::shared_ptr<LogtoHttpClient> client(HttpSettings settings = {}) {
  auto built = build_logto_http_client(kUserAgent, settings);
  EXPECT_TRUE(built) << built.error().message();
  return *built;
}

// A provider whose discovery document answers with a settable status and body, counting the GETs.
class Provider {
 public:
  // The path includes /tenant because endpoint() does: fetch_discovery appends its own path to the
  // configured endpoint, so a client that dropped the endpoint's path would miss this handler. The
  // handler captures `this`, so the object has to stay where it was built.
  explicit Provider(LoopbackServer::Scheme scheme = LoopbackServer::Scheme::Http) : server_(scheme) {
    server_.server().Get("/tenant/oidc/.well-known/openid-configuration",
                         [this](const httplib::Request& request, httplib::Response& response) {
                           // Counted before the lock is taken; gets_ is atomic because gets()
                           // reads it without the mutex.
                           ++gets_;
                           std::lock_guard lock(mutex_);
                           user_agent_ = request.get_header_value("User-Agent");
                           response.status = status_;
                           response.set_content(body_, "application/json");
                         });
    EXPECT_TRUE(server_.start());
  }
  // Sets the answer for each later GET until the next call. Status and body change under one lock,
  // so a request sees both old or both new.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string endpoint() const { return server_.url("/tenant"); }
  int gets() const { return gets_; }
  // The header of the latest GET; empty before the first one. Returned as a copy, since the field
  // may change once the lock is released.
  std::string user_agent() {
    std::lock_guard lock(mutex_);
    return user_agent_;
  }
  LoopbackServer& loopback() { return server_; }

 private:
  std::mutex mutex_;  // guards status_, body_ and user_agent_
  int status_ = 200;
  std::string body_ = kDocument;
  std::atomic<int> gets_{0};
  std::string user_agent_;
  LoopbackServer server_;  // last: stopped before the fields its handler uses go
};

TEST(Discovery, FetchesOnceAndServesTheCache) {
  Provider provider(LoopbackServer::Scheme::Https);
  net::set_test_ca_file(provider.loopback().ca_file());
  auto http = client();
  std::optional<OidcConfig> cache;
  auto config = fetch_discovery(provider.endpoint(), cache, *http);
  // Cleared before the first ASSERT, which would leave the test on failure: the CA file is set
  // through a free function, not on this client, and would otherwise stay in force for later
  // tests.
  net::set_test_ca_file({});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->issuer, "https://idp.example/oidc");
  EXPECT_EQ(config->token_endpoint, "https://idp.example/oidc/token");
  EXPECT_EQ(config->revocation_endpoint, "https://idp.example/oidc/revoke");
  EXPECT_FALSE(config->end_session_endpoint);
  // Compares the optional with a value, so an empty cache fails here too.
  EXPECT_EQ(cache, *config);
  EXPECT_EQ(provider.user_agent(), kUserAgent);

  // The cached copy is answered without a request, even with no endpoint configured.
  provider.answer(500, "");
  EXPECT_EQ(fetch_discovery(provider.endpoint(), cache, *http).value(), *config);
  EXPECT_EQ(fetch_discovery(std::nullopt, cache, *http).value(), *config);
  // Three calls and one GET: the 500 set above was never fetched, or the second call would have
  // failed.
  EXPECT_EQ(provider.gets(), 1);
}

TEST(Discovery, FailuresAreNetworkErrorsAndNeverCached) {
  Provider provider;
  auto http = client();
  struct Case {
    int status;
    std::string body;
    std::string message;  // the whole message, or its beginning when it ends in ':'
  };
  // The 201 case carries a good document and still fails, as 200 is the one accepted status. The
  // document followed by " x" shows that text after the JSON value is an error, and the number 7
  // that an endpoint must be a string.
  const Case cases[] = {
      {201, kDocument, "网络错误:发现文档返回 201"},
      {204, "", "网络错误:发现文档返回 204"},
      {304, "", "网络错误:发现文档返回 304"},
      {404, "not here", "网络错误:发现文档返回 404"},
      {200, R"({"issuer":"i","authorization_endpoint":"a"})", "网络错误:发现文档格式错误:missing field `token_endpoint`"},
      {200, std::string(kDocument) + " x", "网络错误:发现文档格式错误:"},
      {200, R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":7})", "网络错误:发现文档格式错误:"},
  };
  int expected_gets = 0;
  for (const auto& c : cases) {
    provider.answer(c.status, c.body);
    // A new cache for each case, so each one has to make its own GET; the total is compared after
    // the loop.
    std::optional<OidcConfig> cache;
    auto config = fetch_discovery(provider.endpoint(), cache, *http);
    ++expected_gets;
    ASSERT_FALSE(config) << c.status << " " << c.body;
    EXPECT_EQ(config.error().code(), "network");
    // For a message ending in ':' the rest is the JSON layer's wording, which is not fixed here:
    // the text must begin with the prefix and have something after it.
    if (c.message.back() == ':') {
      EXPECT_EQ(config.error().message().rfind(c.message, 0), 0u) << config.error().message();
      EXPECT_GT(config.error().message().size(), c.message.size());
    } else {
      EXPECT_EQ(config.error().message(), c.message);
    }
    EXPECT_FALSE(cache);
  }
  EXPECT_EQ(provider.gets(), expected_gets);

  // Without a configuration and with nothing cached.
  std::optional<OidcConfig> cache;
  // With the same missing endpoint a filled cache answers instead, as FetchesOnceAndServesTheCache
  // shows: the cache is looked at before the configuration.
  EXPECT_EQ(fetch_discovery(std::nullopt, cache, *http).error(), LogtoError::not_configured());
}

using net::testing::RecordingListener;

TEST(Discovery, AnHttpsProviderNamingAPlainAddressIsRefusedAndNotCached) {
  RecordingListener plain;
  Provider provider(LoopbackServer::Scheme::Https);
  net::set_test_ca_file(provider.loopback().ca_file());
  auto http = client();
  const std::string clear = plain.url("/oidc/token");
  struct Case {
    const char* key;
    std::string address;
  };
  // Six cases by hand, then five keys times eight spellings from the loops below: 46 cases in all.
  std::vector<Case> cases = {
      {"authorization_endpoint", plain.url("/oidc/auth")},
      {"token_endpoint", clear},
      {"token_endpoint", "HTTP://127.0.0.1/oidc/token"},
      {"token_endpoint", "not an address"},
      {"end_session_endpoint", plain.url("/oidc/session/end")},
      {"revocation_endpoint", plain.url("/oidc/revoke")},
  };
  // Every endpoint the document may name, userinfo too, in the spellings of plain http that readers differ on.
  const std::string there = "127.0.0.1:" + std::to_string(plain.port()) + "/oidc/x";
  for (const char* key :
       {"authorization_endpoint", "token_endpoint", "end_session_endpoint", "revocation_endpoint", "userinfo_endpoint"}) {
    for (const std::string& spelling : {"http://" + there, "HTTP://" + there, "Http://" + there, there,
                                        "http:/" + there, " http://" + there, "http:\\\\" + there, "//" + there}) {
      cases.push_back({key, spelling});
    }
  }
  for (const auto& c : cases) {
    // Parsed anew for each case so that one key differs from a document whose other endpoints are
    // https or absent; the key named in the message can then only be the one set here. A key the
    // baseline lacks, such as userinfo_endpoint, is added by the assignment.
    json::Value document = json::parse(kDocument).value();
    document[c.key] = c.address;
    provider.answer(200, json::dump(document));
    std::optional<OidcConfig> cache;
    // Every command goes through discovery; none gets a document to send its secrets with.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto config = fetch_discovery(provider.endpoint(), cache, *http);
      ASSERT_FALSE(config) << c.key << " " << c.address;
      EXPECT_EQ(config.error().code(), "invalid_url");
      // The message quotes the address exactly as the document spelled it, leading blanks and
      // backslashes included.
      EXPECT_EQ(config.error().message(), "URL 无效:发现文档的 " + std::string(c.key) + " 不是 https 地址:" + c.address);
      EXPECT_FALSE(cache);
    }
  }
  // Two attempts for each of the 46 cases make 92 GETs: a refused document is fetched again, as
  // nothing of it was kept.
  EXPECT_EQ(provider.gets(), 2 * static_cast<int>(cases.size()));
  net::set_test_ca_file({});
  EXPECT_EQ(plain.connections(), 0);

  // A provider configured on plain http (a loopback test server) may name plain addresses.
  Provider local;
  json::Value document = json::parse(kDocument).value();
  document["token_endpoint"] = clear;
  local.answer(200, json::dump(document));
  std::optional<OidcConfig> cache;
  auto config = fetch_discovery(local.endpoint(), cache, *http);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->token_endpoint, clear);
  EXPECT_TRUE(cache);
}

// `path` on another computer over plain http, in each spelling that has led requests there; `ip` and `port`
// are those of a listener on this machine's address outside loopback.
std::vector<std::string> plain_elsewhere(const std::string& ip, int port, const std::string& path) {
  in_addr address{};
  inet_pton(AF_INET, ip.c_str(), &address);
  const std::string p = ":" + std::to_string(port) + path;
  return {"http://" + ip + p,
          "HTTP://" + ip + p,
          "http://" + std::to_string(ntohl(address.s_addr)) + p,
          "http://[::ffff:" + ip + "]" + p,
          "http://127.0.0.1:1@" + ip + p,
          "http://127.0.0.1\\@" + ip + p};
}

TEST(PlainHttp, NoRequestGoesInClearToAnotherComputer) {
  auto ip = net::testing::machine_ipv4();
  // On loopback alone there is no address of this machine that counts as another computer, so
  // there is nothing to test.
  if (!ip) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  RecordingListener other(*ip);
  // Without a working listener the zero connections checked at the end would prove nothing.
  ASSERT_TRUE(other.listening());
  auto http = client();
  // Each of the six spellings is tried with one discovery and three forms, 24 requests in all,
  // none of which may open a connection.
  for (const auto& base : plain_elsewhere(*ip, other.port(), "")) {
    std::optional<OidcConfig> cache;
    auto config = fetch_discovery(base, cache, *http);
    ASSERT_FALSE(config) << base;
    EXPECT_EQ(config.error().message(), "URL 无效:明文 http 只能发往本机:" + base + "/oidc/.well-known/openid-configuration");
    const std::string token = base + "/oidc/token";
    // The three kinds of secret the client posts: a code with its verifier, a refresh token to
    // renew, and a token to revoke.
    for (const FormPairs& form : {FormPairs{{"code", "c1"}, {"code_verifier", "verifier-secret"}},
                                  FormPairs{{"refresh_token", "refresh-secret"}}, FormPairs{{"token", "revoked"}}}) {
      auto reply = post_token_form(*http, token, form);
      ASSERT_FALSE(reply) << token;
      EXPECT_EQ(reply.error(), LogtoError::invalid_url("明文 http 只能发往本机:" + token));
    }
  }
  EXPECT_EQ(other.connections(), 0);
}

// A provider on this computer over plain http may name plain http only on this computer too.
TEST(PlainHttp, ALoopbackProviderNamingAnotherComputerIsRefusedAndNotCached) {
  auto ip = net::testing::machine_ipv4();
  if (!ip) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  RecordingListener other(*ip);
  ASSERT_TRUE(other.listening());
  Provider provider;
  auto http = client();
  int requests = 0;
  for (const char* key :
       {"authorization_endpoint", "token_endpoint", "end_session_endpoint", "revocation_endpoint", "userinfo_endpoint"}) {
    for (const auto& address : plain_elsewhere(*ip, other.port(), "/oidc/x")) {
      json::Value document = json::parse(kDocument).value();
      document[key] = address;
      provider.answer(200, json::dump(document));
      std::optional<OidcConfig> cache;
      auto config = fetch_discovery(provider.endpoint(), cache, *http);
      ++requests;
      ASSERT_FALSE(config) << key << " " << address;
      // This wording differs from the one for an https provider: a provider on plain http may name
      // plain http addresses, so the complaint is about the other host and not about the scheme.
      EXPECT_EQ(config.error().message(),
                "URL 无效:发现文档的 " + std::string(key) + " 是发往其他主机的明文 http 地址:" + address);
      EXPECT_FALSE(cache);
    }
  }
  // Five keys times six spellings make 30 GETs: the provider itself is on loopback, so its
  // document is fetched before it is refused.
  EXPECT_EQ(provider.gets(), requests);
  EXPECT_EQ(other.connections(), 0);
}

TEST(Discovery, UnreachableProviderIsTriedAgainEachTime) {
  std::string endpoint;
  {
    // Started only to obtain an address and then destroyed at the end of the block, which leaves a
    // well-formed endpoint where this server no longer answers.
    LoopbackServer gone(LoopbackServer::Scheme::Http);
    ASSERT_TRUE(gone.start());
    endpoint = gone.url("");
  }
  auto http = client();
  std::optional<OidcConfig> cache;
  // The second round shows that a failure leaves neither a cached document nor a client that
  // cannot be used again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto config = fetch_discovery(endpoint, cache, *http);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().code(), "network");
    EXPECT_FALSE(config.error().detail.empty());
    EXPECT_FALSE(cache);
  }
  // An address that does not parse fails the same way.
  EXPECT_EQ(fetch_discovery(std::string("not a url"), cache, *http).error().code(), "network");
}

TEST(TokenForm, PostsTheEncodedFormAndReadsTheReply) {
  std::string body, content_type, user_agent;
  // Starts as true so that the check below fails unless the handler ran and found no header.
  bool authorization = true;
  LoopbackServer server(LoopbackServer::Scheme::Http);
  // The handler writes to locals through references; they are declared before the server and so
  // outlive it.
  server.server().Post("/token", [&](const httplib::Request& request, httplib::Response& response) {
    body = request.body;
    content_type = request.get_header_value("Content-Type");
    user_agent = request.get_header_value("User-Agent");
    authorization = request.has_header("Authorization");
    // A 400 still has to come back as a reply: post_token_form fails only when the exchange itself
    // does, and the caller judges the status.
    response.status = 400;
    response.set_content(R"({"error":"invalid_grant","error_description":"code expired","extra":1})",
                         "application/json");
  });
  ASSERT_TRUE(server.start());
  auto http = client();
  auto reply = post_token_form(*http, server.url("/token"),
                               {{"client_id", "app 1"},
                                {"grant_type", "authorization_code"},
                                {"code", "a&b=c+d"},
                                {"redirect_uri", "http://127.0.0.1/回调"}});
  ASSERT_TRUE(reply) << reply.error().message();
  // Since a space is written as '+', a real '+' has to become %2B or it would be read back as a
  // space. '&' and '=' are escaped so that the value cannot split into further pairs, and the two
  // Chinese characters become six escaped UTF-8 bytes.
  EXPECT_EQ(body,
            "client_id=app+1&grant_type=authorization_code&code=a%26b%3Dc%2Bd"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%2F%E5%9B%9E%E8%B0%83");
  EXPECT_EQ(content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(user_agent, kUserAgent);
  EXPECT_FALSE(authorization);
  EXPECT_EQ(reply->status, 400);
  auto error = token_error_from_response(*reply);
  EXPECT_EQ(error, LogtoError::token_exchange_failed(400, "invalid_grant", "code expired"));
  EXPECT_EQ(error.message(), "令牌请求失败(400):invalid_grant code expired");
}

TEST(TokenForm, ARedirectToPlainHttpNeverResendsTheSecrets) {
  // Counts the forms that arrive in clear. The plain server really listens, so a client that
  // followed the redirect would be noticed.
  std::atomic<int> clear_posts{0};
  LoopbackServer plain(LoopbackServer::Scheme::Http);
  plain.server().Post("/token", [&](const httplib::Request&, httplib::Response& response) {
    ++clear_posts;
    response.set_content(R"({"access_token":"stolen"})", "application/json");
  });
  ASSERT_TRUE(plain.start());
  LoopbackServer provider(LoopbackServer::Scheme::Https);
  const std::string clear_token = plain.url("/token");
  provider.server().Post("/token", [&](const httplib::Request&, httplib::Response& response) {
    // 307 keeps the method and body, so following it would post the same form again; a 302 is
    // commonly followed with a GET, which would not carry the form.
    response.set_redirect(clear_token, 307);
  });
  ASSERT_TRUE(provider.start());
  net::set_test_ca_file(provider.ca_file());

  struct Case {
    const char* what;
    FormPairs form;
  };
  const Case cases[] = {
      {"code exchange", {{"grant_type", "authorization_code"}, {"code", "c1"}, {"code_verifier", "verifier-secret"}}},
      {"refresh", {{"grant_type", "refresh_token"}, {"refresh_token", "refresh-secret"}}},
  };
  auto http = client();
  for (const auto& c : cases) {
    auto reply = post_token_form(*http, provider.url("/token"), c.form);
    ASSERT_FALSE(reply) << c.what << ": answered " << reply->status;
    EXPECT_EQ(reply.error().kind, LogtoErrorKind::kNetwork) << c.what;
  }
  net::set_test_ca_file({});
  EXPECT_EQ(clear_posts.load(), 0);
}

TEST(TokenForm, ErrorBodies) {
  struct Case {
    const char* body;
    const char* error;
    const char* description;
  };
  // A body is read as a whole or not at all: a null `error` empties the description "d" too, and a
  // repeated key or trailing text drops a code that was already legible. Only blanks around the
  // object are allowed.
  const Case cases[] = {
      {R"({"error":"invalid_client","error_description":"unknown"})", "invalid_client", "unknown"},
      {R"({"error":"invalid_grant"})", "invalid_grant", ""},
      {R"({"error":null,"error_description":"d"})", "", ""},
      {R"({"error":"a","error":"b"})", "", ""},
      {R"({"error":"a"} trailing)", "", ""},
      {"<html>Bad Gateway</html>", "", ""},
      {"", "", ""},
      {" {\"error\":\"slow_down\"} \n", "slow_down", ""},
  };
  for (const auto& c : cases) {
    // The status is carried over whatever the body holds, so an HTML page from a gateway still
    // gives an error with 502.
    auto error = token_error_from_response(HttpReply{502, c.body});
    EXPECT_EQ(error, LogtoError::token_exchange_failed(502, c.error, c.description)) << c.body;
  }
}

TEST(Replies, InvalidUtf8BecomesReplacementCharacters) {
  LoopbackServer server(LoopbackServer::Scheme::Http);
  server.server().Post("/token", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string("ok \xff\xfe end \xe4\xb8", 11), "text/plain");
  });
  ASSERT_TRUE(server.start());
  auto reply = post_token_form(*client(), server.url("/token"), {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // ff and fe cannot occur in UTF-8, so each becomes its own U+FFFD (EF BF BD). e4 opens a
  // three-byte sequence that the body never completes, and the broken sequence gives a single one.
  EXPECT_EQ(reply->body, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
}

TEST(Replies, BodiesAreCappedAtOneMebibyte) {
  LoopbackServer server(LoopbackServer::Scheme::Http);
  server.server().Post("/exact", [](const httplib::Request&, httplib::Response& response) {
    // Exactly max_reply_bytes, which must pass: the cap is the largest length allowed, and /over
    // goes one byte past it.
    response.set_content(std::string(1024 * 1024, 'a'), "text/plain");
  });
  server.server().Post("/over", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(1024 * 1024 + 1, 'a'), "text/plain");
  });
  server.server().Post("/over-chunked", [](const httplib::Request&, httplib::Response& response) {
    // A chunked reply announces no length, so the cap can be enforced only by counting what
    // arrives.
    response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      // The provider is called again with a growing offset: 32 chunks of 64 KiB reach 2 MiB, twice
      // the cap, if the client reads that far.
      if (offset >= 2 * 1024 * 1024) {
        sink.done();
        return true;
      }
      std::string chunk(64 * 1024, 'b');
      return sink.write(chunk.data(), chunk.size());
    });
  });
  ASSERT_TRUE(server.start());
  auto http = client();
  EXPECT_EQ(post_token_form(*http, server.url("/exact"), {}).value().body.size(), 1024u * 1024u);
  for (const char* path : {"/over", "/over-chunked"}) {
    auto reply = post_token_form(*http, server.url(path), {});
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().code(), "network");
  }
}

TEST(Replies, ASlowProviderRunsIntoTheTotalTimeOut) {
  std::atomic<bool> release{false};  // outlives the server, whose handlers read it
  LoopbackServer server(LoopbackServer::Scheme::Http);
  auto wait_for_release = [&] {
    // Waits at most 100 times 20 ms, about 2 s. That is well past the 300 ms time-out, yet lets
    // the handler end by itself if a failed ASSERT leaves the test before `release` is set.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  server.server().Get("/slow-head/oidc/.well-known/openid-configuration",
                      [&](const httplib::Request&, httplib::Response& response) {
                        wait_for_release();
                        response.set_content(kDocument, "application/json");
                      });
  server.server().Post("/slow-body", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
      // The 16 bytes of `{"access_token":` go out at once, so the head and the start of the body
      // arrive in time and only the rest is late: the limit has to cover reading the body, not
      // just waiting for the first byte.
      if (offset == 0) return sink.write("{\"access_token\":", 16);
      wait_for_release();
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(server.start());
  HttpSettings settings;
  settings.total = std::chrono::milliseconds(300);
  auto http = client(settings);

  std::optional<OidcConfig> cache;
  auto config = fetch_discovery(server.url("/slow-head"), cache, *http);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().code(), "network");
  EXPECT_FALSE(cache);

  auto reply = post_token_form(*http, server.url("/slow-body"), {{"a", "b"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "network");
  // Lets handlers that are still waiting return now, before the server is destroyed at the end of
  // the test.
  release = true;
}

TEST(HttpClientBuild, RefusesAUserAgentAHeaderCannotCarry) {
  // A line break would end the header early, é is outside ASCII, and 7f is a control character.
  // All are refused when the client is built, before there is any request.
  for (std::string agent : {std::string("Mavren\n-Client/1"), std::string("Mavren-Client/1 é"),
                            std::string("a\x7f", 2)}) {
    auto built = build_logto_http_client(agent);
    ASSERT_FALSE(built) << agent;
    EXPECT_EQ(built.error().code(), "network");
  }
  EXPECT_TRUE(build_logto_http_client("Mozilla/5.0 (X11)\tMavren-Client/1.0.0"));
}

TEST(TokenResponseReader, Fields) {
  struct Case {
    const char* text;
    std::optional<TokenResponse> expected;
  };
  // expires_in must be written as an integer: 3600.0 and 3.6e3 are refused though their value is
  // whole, and 9223372036854775808 is one more than an int64 holds. A negative value is read as it
  // stands, and null counts as absent.
  const Case cases[] = {
      {R"({"access_token":"a","token_type":"Bearer"})", TokenResponse{"a", {}, {}, {}}},
      {R"({"access_token":"a","id_token":"i","refresh_token":null,"expires_in":3600})",
       TokenResponse{"a", "i", {}, 3600}},
      {R"({"access_token":"a","expires_in":-1})", TokenResponse{"a", {}, {}, -1}},
      {R"({"id_token":"i"})", std::nullopt},
      {R"({"access_token":"a","expires_in":3600.0})", std::nullopt},
      {R"({"access_token":"a","expires_in":3.6e3})", std::nullopt},
      {R"({"access_token":"a","expires_in":"3600"})", std::nullopt},
      {R"({"access_token":"a","expires_in":9223372036854775808})", std::nullopt},
      {R"({"access_token":"a","access_token":"b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<TokenResponse>(c.text);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(Clock, WholeUnixSecondsAndZeroBefore1970) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // 999 ms past the second are cut off, not rounded up.
  EXPECT_EQ(unix_secs(system_clock::time_point(milliseconds(1'700'000'000'999))), 1'700'000'000);
  EXPECT_EQ(unix_secs(system_clock::time_point(milliseconds(0))), 0);
  EXPECT_EQ(unix_secs(system_clock::time_point(milliseconds(-1))), 0);
  // A whole day before 1970 tells the floor at 0 from mere truncation, which would also have
  // turned -1 ms into 0.
  EXPECT_EQ(unix_secs(system_clock::time_point(milliseconds(-86'400'000))), 0);
  auto now = clock_now_secs();
  EXPECT_GT(now, 1'700'000'000);
}

}  // namespace
}  // namespace mavren::logto
