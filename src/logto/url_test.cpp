#include "logto/url.h"

#include <gtest/gtest.h>

namespace mavren::logto {
namespace {

TEST(Url, ParsesAndSerializes) {
  struct Case {
    const char* input;
    const char* href;
    std::optional<std::string> host;
    const char* path;
  };
  const Case cases[] = {
      {"https://Example.COM:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f", "example.com", "/a/c"},
      {"http://localhost:8080/callback", "http://localhost:8080/callback", "localhost", "/callback"},
      {"HTTP://h", "http://h/", "h", "/"},
      {" \thttps://h/\n ", "https://h/", "h", "/"},
      {"http:\\\\h\\p\\..\\q", "http://h/q", "h", "/q"},
      {"https://h/a/..", "https://h/", "h", "/"},
      {"https://h/a/%2e%2E/b/.", "https://h/b/", "h", "/b/"},
      {"mavren://callback?code=1", "mavren://callback?code=1", "callback", ""},
      {"urn:ietf:rfc:2648", "urn:ietf:rfc:2648", std::nullopt, "ietf:rfc:2648"},
      {"localhost:3000", "localhost:3000", std::nullopt, "3000"},  // a scheme, not a host
      {"http://[::1]:3000/", "http://[::1]:3000/", "[::1]", "/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]", "/"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "/"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/", "xn--bcher-kva.de", "/"},
      {"https://EX%41MPLE.com/", "https://example.com/", "example.com", "/"},
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/", "host", "/"},
      {"https://h/p a?q=a b'<#f g`", "https://h/p%20a?q=a%20b%27%3C#f%20g%60", "h", "/p%20a"},
      {"file:///tmp/x", "file:///tmp/x", "", "/tmp/x"},
      {"file://localhost/tmp", "file:///tmp", "", "/tmp"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->path(), c.path) << c.input;
    // Serialising is stable: the href parses to itself.
    EXPECT_EQ(Url::parse(url->href())->href(), url->href());
  }
}

TEST(Url, ComponentsOfACallback) {
  auto url = Url::parse("http://127.0.0.1:5173/callback/?code=a%2Bb&state=s+1#x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->port(), 5173);
  EXPECT_EQ(url->query(), "code=a%2Bb&state=s+1");
  EXPECT_EQ(url->fragment(), "x");
  EXPECT_EQ(url->query_pairs(), (FormPairs{{"code", "a+b"}, {"state", "s 1"}}));
  EXPECT_FALSE(Url::parse("https://h/")->query().has_value());
  EXPECT_EQ(Url::parse("https://h/?")->query(), "");
}

TEST(Url, RejectsWithTheParsersMessage) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/callback", "relative URL without a base"},
      {"1http://h/", "relative URL without a base"},
      {"http://", "empty host"},
      {"https://user@/", "empty host"},
      {"x://:", "empty host"},  // a port with no host: nothing to write it after
      {"x://u@:/p", "empty host"},
      {"http://:8080/", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8a/", "invalid port number"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << c.input << " accepted as " << url->href();
    EXPECT_EQ(url.error(), c.message) << c.input;
  }
}

TEST(Url, AppendsFormPairsAfterTheExistingQuery) {
  struct Case {
    const char* base;
    const char* href;
  };
  const Case cases[] = {
      {"https://idp.example/oidc/auth", "https://idp.example/oidc/auth?client_id=app&scope=openid+profile&x=%3A"},
      {"https://idp.example/auth?tenant=1", "https://idp.example/auth?tenant=1&client_id=app&scope=openid+profile&x=%3A"},
      {"https://idp.example/auth?", "https://idp.example/auth?client_id=app&scope=openid+profile&x=%3A"},
      {"https://idp.example/auth#frag", "https://idp.example/auth?client_id=app&scope=openid+profile&x=%3A#frag"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.base);
    ASSERT_TRUE(url);
    url->append_query_pairs({{"client_id", "app"}, {"scope", "openid profile"}, {"x", ":"}});
    EXPECT_EQ(url->href(), c.href);
  }
}

}  // namespace
}  // namespace mavren::logto
