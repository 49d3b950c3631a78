#include "config/url_scope.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>

namespace mavren::config {
namespace {

constexpr std::string_view kFetchRefused = "url not allowed on the configured scope: ";
constexpr std::string_view kOpenRefused = "Not allowed to open url ";

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme of an absolute URL (RFC 3986: a letter, then letters, digits, '+', '-', '.'), lower case.
std::optional<std::string> scheme_of(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower_ascii(url.substr(0, colon));
}

std::optional<long> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText out;
  if (curl_url_get(url, part, &out.text, flags) != CURLUE_OK || !out.text) return std::nullopt;
  return std::string(out.text);
}

bool local_v4(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
         (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

expected<std::string, std::string> check(const UrlScope& scope, std::string_view url, std::string_view refusal,
                                         UrlPattern::Unwritten unwritten) {
  auto parsed = parse_url(url);
  if (!parsed || !scope.admits(*parsed, unwritten)) return make_unexpected(std::string(refusal) + std::string(url));
  return std::move(parsed->normalized);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text, std::optional<std::string_view> base) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> scheme = scheme_of(text);
  if (scheme && text.substr(scheme->size() + 1, 2) != "//") {
    // No authority (mailto:, tel:): only the scheme has a meaning here. Control characters and spaces make
    // no URL.
    for (unsigned char c : text)
      if (c <= 0x20 || c == 0x7F) return std::nullopt;
    ParsedUrl out;
    out.scheme = *scheme;
    out.normalized = *scheme + std::string(text.substr(scheme->size()));
    return out;
  }
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  constexpr unsigned kFlags = CURLU_NON_SUPPORT_SCHEME;
  if (!scheme) {
    if (!base) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(*base).c_str(), kFlags) != CURLUE_OK) return std::nullopt;
  }
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), kFlags) != CURLUE_OK) return std::nullopt;

  ParsedUrl out;
  auto got_scheme = get_part(url.get(), CURLUPART_SCHEME);
  auto host = get_part(url.get(), CURLUPART_HOST);
  auto normalized = get_part(url.get(), CURLUPART_URL);
  if (!got_scheme || !host || host->empty() || !normalized) return std::nullopt;
  out.scheme = lower_ascii(*got_scheme);
  out.host = lower_ascii(*host);
  out.normalized = std::move(*normalized);
  if (auto port_text = get_part(url.get(), CURLUPART_PORT)) {
    long port = 0;
    auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    if (ec != std::errc() || end != port_text->data() + port_text->size()) return std::nullopt;
    if (port != default_port(out.scheme)) out.port = port;
  }
  return out;
}

expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  auto fail = [&](std::string_view why) {
    return make_unexpected("URL pattern " + std::string(text) + ": " + std::string(why));
  };
  std::optional<std::string> scheme = scheme_of(text);
  if (!scheme) return fail("no scheme");
  pattern.scheme_ = *scheme;
  std::string_view rest = text.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") {
    if (rest != "*") return fail("only \"<scheme>:*\" is understood without an authority");
    return pattern;
  }
  rest.remove_prefix(2);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos || rest.find('?') != std::string_view::npos ||
      rest.find('#') != std::string_view::npos || rest.find('@') != std::string_view::npos)
    return fail("only a host and a port are understood");
  std::string_view host = rest;
  if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == rest.npos) {
    host = rest.substr(0, colon);
    std::string_view port = rest.substr(colon + 1);
    if (port == "*") {
      pattern.port_ = Port::any;
    } else {
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), pattern.port_number_);
      if (port.empty() || ec != std::errc() || end != port.data() + port.size() || pattern.port_number_ > 65535)
        return fail("bad port");
      pattern.port_ = Port::exact;
    }
  }
  if (host.empty()) return fail("no host");
  pattern.host_ = lower_ascii(host);
  return pattern;
}

bool UrlPattern::matches(const ParsedUrl& url, Unwritten unwritten) const {
  if (url.scheme != scheme_) return false;
  if (!host_) return true;
  if (url.host.empty() || (*host_ != "*" && *host_ != url.host)) return false;
  switch (port_) {
    case Port::any: return true;
    case Port::default_only: return !url.port || unwritten == Unwritten::any_port;
    case Port::exact: return url.port.value_or(default_port(scheme_).value_or(-1)) == port_number_;
  }
  return false;
}

expected<UrlScope, std::string> UrlScope::from_values(std::span<const nlohmann::ordered_json> allow,
                                                      std::span<const nlohmann::ordered_json> deny) {
  UrlScope scope;
  auto add = [](std::span<const nlohmann::ordered_json> values,
                std::vector<UrlPattern>& into) -> expected<void, std::string> {
    for (const auto& value : values) {
      auto url = value.is_object() && value.size() == 1 ? value.find("url") : value.end();
      if (url == value.end() || !url->is_string()) return make_unexpected("scope value " + value.dump() + " is no {\"url\": pattern}");
      auto pattern = UrlPattern::parse(url->get<std::string>());
      if (!pattern) return make_unexpected(pattern.error());
      into.push_back(std::move(*pattern));
    }
    return {};
  };
  if (auto ok = add(allow, scope.allow); !ok) return make_unexpected(ok.error());
  if (auto ok = add(deny, scope.deny); !ok) return make_unexpected(ok.error());
  return scope;
}

bool UrlScope::admits(const ParsedUrl& url, UrlPattern::Unwritten unwritten) const {
  for (const auto& pattern : deny)
    if (pattern.matches(url, unwritten)) return false;
  for (const auto& pattern : allow)
    if (pattern.matches(url, unwritten)) return true;
  return false;
}

bool is_local_host(std::string_view host) {
  std::string name = lower_ascii(host);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, name.c_str(), v4.data()) == 1) return local_v4(v4);
  if (name.size() < 2 || name.front() != '[' || name.back() != ']') return false;
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), v6.data()) != 1) return false;
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && v6[i] == 0;
  if (zero_prefix && v6[10] == 0xFF && v6[11] == 0xFF) return local_v4({v6[12], v6[13], v6[14], v6[15]});
  bool all_zero_but_last = zero_prefix && v6[10] == 0 && v6[11] == 0 && v6[12] == 0 && v6[13] == 0 && v6[14] == 0;
  if (all_zero_but_last && v6[15] <= 1) return true;  // :: and ::1
  return (v6[0] & 0xFE) == 0xFC || (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80);
}

expected<std::string, std::string> check_fetch_url(const UrlScope& scope, std::string_view url) {
  return check(scope, url, kFetchRefused, UrlPattern::Unwritten::default_port);
}

expected<std::string, std::string> check_open_url(const UrlScope& scope, std::string_view url) {
  return check(scope, url, kOpenRefused, UrlPattern::Unwritten::any_port);
}

expected<std::string, std::string> check_fetch_redirect(const UrlScope& scope, std::string_view current,
                                                        std::string_view location) {
  auto refuse = [](std::string_view what) { return make_unexpected(std::string(kFetchRefused) + std::string(what)); };
  auto from = parse_url(current);
  if (!from) return refuse(location);
  auto target = parse_url(location, from->normalized);
  if (!target) return refuse(location);
  if (target->scheme != "https" || !scope.admits(*target) || (is_local_host(target->host) && !is_local_host(from->host)))
    return refuse(target->normalized);
  return std::move(target->normalized);
}

}  // namespace mavren::config
