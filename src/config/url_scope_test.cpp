#include "config/url_scope.h"

#include <gtest/gtest.h>

namespace mavren::config {
namespace {

UrlScope scope_of(std::initializer_list<const char*> allow, std::initializer_list<const char*> deny = {}) {
  std::vector<nlohmann::ordered_json> a, d;
  for (const char* url : allow) a.push_back({{"url", url}});
  for (const char* url : deny) d.push_back({{"url", url}});
  auto scope = UrlScope::from_values(a, d);
  EXPECT_TRUE(scope) << scope.error();
  return std::move(*scope);
}

const UrlScope& fetch_scope() {
  static const UrlScope scope = scope_of({"https://*", "https://*:*"});
  return scope;
}
const UrlScope& open_scope() {
  static const UrlScope scope = scope_of({"https://*", "http://*"});
  return scope;
}

TEST(UrlScope, FetchAdmitsEveryHttpsUrlAndNothingElse) {
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://api.example.com/v1/items?page=2#top", true},
      {"https://api.example.com:8443/upload", true},
      {"https://api.example.com:443/", true},
      {"HTTPS://API.EXAMPLE.COM", true},
      {"https://user:secret@api.example.com/", true},
      {"https://[2001:db8::1]:8443/x", true},
      {"https://[::1]/", true},
      {"https://example.com./trailing-dot", true},
      {"https://example.com/%2e%2e/%2E%2E/etc/passwd", true},
      {"http://api.example.com/", false},
      {"http://https://api.example.com/", false},
      {"http://api.example.com/?next=https://x", false},
      {"https:api.example.com", false},  // no authority
      {" https://api.example.com/", false},
      {"https://exa mple.com/", false},
      {"https://example.com:99999/", false},
      {"wss://example.com/", false},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:fetch('https://x')", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto result = check_fetch_url(fetch_scope(), c.url);
    EXPECT_EQ(result.has_value(), c.admitted) << c.url;
    if (!c.admitted && !result) {
      EXPECT_EQ(result.error(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(UrlScope, DefaultPortPatternAloneRefusesOtherPorts) {
  UrlScope only_default = scope_of({"https://*"});
  EXPECT_TRUE(check_fetch_url(only_default, "https://example.com/"));
  EXPECT_TRUE(check_fetch_url(only_default, "https://example.com:443/"));
  EXPECT_FALSE(check_fetch_url(only_default, "https://example.com:8443/"));
  UrlScope exact = scope_of({"https://example.com:8443"});
  EXPECT_TRUE(check_fetch_url(exact, "https://EXAMPLE.com:8443/a"));
  EXPECT_FALSE(check_fetch_url(exact, "https://example.com/a"));
  EXPECT_FALSE(check_fetch_url(exact, "https://other.com:8443/a"));
}

TEST(UrlScope, DenyWinsOverAllow) {
  UrlScope scope = scope_of({"https://*"}, {"https://blocked.example"});
  EXPECT_TRUE(check_fetch_url(scope, "https://fine.example/"));
  EXPECT_FALSE(check_fetch_url(scope, "https://blocked.example/a"));
  EXPECT_FALSE(check_fetch_url(scope, "https://BLOCKED.example/a"));
}

TEST(UrlScope, OpenerAdmitsHttpAndHttpsOnly) {
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://example.com/docs", true},
      {"http://example.com:8080/docs", true},  // a pattern without a port admits any port here
      {"https://example.com:8443/", true},
      {"https://[::1]:9/x", true},
      {"http://example.com/docs", true},
      {"mailto:someone@example.com", false},
      {"tel:+8610123456", false},
      {"file:///home/user/.ssh/id_rsa", false},
      {"mavren://open/recording/1", false},
      {"javascript:alert(1)", false},
      {"mailto:https://example.com", false},
  };
  for (const auto& c : cases) {
    auto result = check_open_url(open_scope(), c.url);
    EXPECT_EQ(result.has_value(), c.admitted) << c.url;
    if (!result) {
      EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  // The catalog's scope-only opener values, were they granted, would admit mailto: and tel:.
  UrlScope with_schemes = scope_of({"mailto:*", "tel:*"});
  EXPECT_TRUE(check_open_url(with_schemes, "MAILTO:someone@example.com"));
  EXPECT_TRUE(check_open_url(with_schemes, "tel:+8610123456"));
  EXPECT_FALSE(check_open_url(with_schemes, "https://example.com/"));
}

TEST(UrlScope, AnAdmittedUrlIsAnsweredAsParsed) {
  // What is fetched is what was judged: the parser's reading, not the text.
  EXPECT_EQ(*check_fetch_url(fetch_scope(), "HTTPS://Example.com"), "https://Example.com/");
  EXPECT_EQ(*check_fetch_url(fetch_scope(), "https://0x7f.1/"), "https://127.0.0.1/");
}

TEST(UrlScope, PatternsOfOtherFormsAreRejected) {
  for (const char* bad : {"*", "https:", "https://", "https://*/api/*", "https://*:x", "https://a@*", "//x"})
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  std::vector<nlohmann::ordered_json> not_url = {{{"path", "https://*"}}};
  EXPECT_FALSE(UrlScope::from_values(not_url, {}));
}

TEST(UrlScope, LocalHosts) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},       {"LOCALHOST.", true},      {"api.localhost", true},   {"127.0.0.1", true},
      {"127.255.0.9", true},     {"10.1.2.3", true},        {"172.16.0.1", true},      {"172.31.255.255", true},
      {"192.168.1.1", true},     {"169.254.169.254", true}, {"100.64.0.1", true},      {"0.0.0.0", true},
      {"[::1]", true},           {"[::]", true},            {"[fe80::1]", true},       {"[fd00::5]", true},
      {"[::ffff:127.0.0.1]", true}, {"[::ffff:8.8.8.8]", false}, {"172.32.0.1", false}, {"8.8.8.8", false},
      {"[2001:db8::1]", false},  {"example.com", false},    {"localhost.example.com", false},
      {"notlocalhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << c.host;
}

TEST(UrlScope, RedirectsAreJudgedAgain) {
  struct Case {
    const char* from;
    const char* location;
    const char* target;  // nullptr: refused
  } cases[] = {
      {"https://api.example.com/a/b", "/c?d=1", "https://api.example.com/c?d=1"},
      {"https://api.example.com/a/b", "c", "https://api.example.com/a/c"},
      {"https://api.example.com/a", "https://cdn.example.net:8443/x", "https://cdn.example.net:8443/x"},
      {"https://api.example.com/a", "//cdn.example.net/x", "https://cdn.example.net/x"},
      {"https://api.example.com/a", "http://api.example.com/a", nullptr},
      {"https://api.example.com/a", "HTTP://api.example.com/a", nullptr},
      {"https://api.example.com/a", "ftp://api.example.com/a", nullptr},
      {"https://api.example.com/a", "https://127.0.0.1/admin", nullptr},
      {"https://api.example.com/a", "https://0x7f.1/admin", nullptr},
      {"https://api.example.com/a", "https://2130706433/admin", nullptr},
      {"https://api.example.com/a", "https://%6c%6fcalhost/", nullptr},
      {"https://api.example.com/a", "https://localhost./", nullptr},
      {"https://api.example.com/a", "https://[::1]:8443/", nullptr},
      {"https://api.example.com/a", "https://[::ffff:127.0.0.1]/", nullptr},
      {"https://api.example.com/a", "https://169.254.169.254/latest/meta-data", nullptr},
      {"https://api.example.com/a", "https://evil@192.168.0.1/", nullptr},
      {"https://api.example.com/a", "https://api.example.com\\@127.0.0.1/", nullptr},
      {"https://api.example.com/a", "https://exa mple.com/", nullptr},
      // A page that asked for a local host itself may be redirected within local hosts.
      {"https://localhost:8443/a", "https://127.0.0.1:8443/b", "https://127.0.0.1:8443/b"},
  };
  for (const auto& c : cases) {
    auto result = check_fetch_redirect(fetch_scope(), c.from, c.location);
    if (c.target) {
      EXPECT_EQ(result ? *result : "refused: " + result.error(), c.target) << c.location;
    } else {
      ASSERT_FALSE(result) << c.location << " → " << *result;
      EXPECT_TRUE(result.error().starts_with("url not allowed on the configured scope: ")) << result.error();
    }
  }
  // The refusal names the resolved target.
  EXPECT_EQ(check_fetch_redirect(fetch_scope(), "https://a.example/x", "http://b.example/y").error(),
            "url not allowed on the configured scope: http://b.example/y");
}

}  // namespace
}  // namespace mavren::config
