// URL patterns and the URL scopes of the page's native HTTP requests and URL opener. Every decision is made on
// the URL as libcurl's URL parser reads it (scheme, host, port), never on the text's prefix, and an admitted
// URL is answered in that parsed, normalised form so that the caller fetches or opens exactly what was judged.
// Pure functions; any thread.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace mavren::config {

// A URL as the URL parser reads it.
struct ParsedUrl {
  std::string normalized;  // the whole URL, as the parser writes it back
  std::string scheme;      // lower case
  std::string host;        // lower case; IPv6 in brackets; empty for URLs without authority (mailto:)
  std::optional<long> port;  // an explicit port other than the scheme's default
};

// One pattern of a scope value {"url": pattern}:
//   "<scheme>://<host>[:<port>][/]": host "*" is any host (else exact, case-insensitive); no port is the
//   scheme's default port only, ":*" any port; an empty path or "/" is any path, query and fragment;
//   "<scheme>:*": any URL of that scheme (mailto:, tel:).
class UrlPattern {
 public:
  // How a pattern that names no port reads a URL's port: the scheme's default only (the HTTP commands), or
  // any port (the URL opener, whose scope means every http and https address).
  enum class Unwritten { default_port, any_port };

  // Error: a one-line reason (a pattern of another form is not accepted).
  static expected<UrlPattern, std::string> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // `url` must come from parse_url.
  bool matches(const ParsedUrl& url, Unwritten unwritten = Unwritten::default_port) const;

 private:
  std::string text_;
  std::string scheme_;                 // lower case
  std::optional<std::string> host_;    // none: opaque pattern; "*": any host
  enum class Port { default_only, any, exact } port_ = Port::default_only;
  long port_number_ = 0;
};

// Parses an absolute URL; `base` set: `url` may be relative to it (a redirect's Location). Nothing when the
// text is no URL or, with an authority, names no host (file:///...).
std::optional<ParsedUrl> parse_url(std::string_view url, std::optional<std::string_view> base = std::nullopt);

// A scope record parsed: a URL is refused when it matches a `deny` pattern, admitted when it matches an
// `allow` pattern, refused otherwise.
struct UrlScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;

  // From scope values {"url": pattern}. Error: the first value that is not such an object, or its pattern's.
  static expected<UrlScope, std::string> from_values(std::span<const nlohmann::ordered_json> allow,
                                                     std::span<const nlohmann::ordered_json> deny);
  bool admits(const ParsedUrl& url, UrlPattern::Unwritten unwritten = UrlPattern::Unwritten::default_port) const;
};

// The native HTTP request's check: the normalised URL, or "url not allowed on the configured scope: " + url.
expected<std::string, std::string> check_fetch_url(const UrlScope& scope, std::string_view url);

// One redirect hop of a native HTTP request from `current` (an admitted URL) to its `location` (absolute or
// relative): the absolute target, admitted when it is inside the scope, uses https, and does not lead a
// request for a public host to a loopback, private, link-local or unspecified address or to "localhost".
// Refusal text: "url not allowed on the configured scope: " + the target (or the location when it does not
// resolve). Names that only resolve to such an address are the HTTP layer's to check on connect.
expected<std::string, std::string> check_fetch_redirect(const UrlScope& scope, std::string_view current,
                                                        std::string_view location);

// The URL opener's check: the normalised URL, or "Not allowed to open url " + url. A pattern without a port
// admits any port here.
expected<std::string, std::string> check_open_url(const UrlScope& scope, std::string_view url);

// True for "localhost" and names under it, and for loopback, private, link-local, shared and unspecified
// IPv4/IPv6 literals (IPv4-mapped IPv6 included). `host` as in ParsedUrl.
bool is_local_host(std::string_view host);

}  // namespace mavren::config
