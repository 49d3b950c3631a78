#include "logto/url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "common/text.h"

namespace mavren::logto {

namespace {

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}



std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// ---- IPv6 ----

expected<std::string, std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  std::string z(text);
  if (inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return unexpected(std::string("invalid IPv6 address"));
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 ----

// One part of an IPv4 address: decimal, 0x hex or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    int d = text::hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    n = n * radix + d;
    if (n > 0xFFFFFFFFull * 256) n = 0xFFFFFFFFull * 256;  // saturate; far out of range either way
  }
  return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return unexpected(std::string("invalid IPv4 address"));
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- hosts ----

expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return unexpected(std::string("invalid international domain name"));
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Hyphen placement and DNS lengths are not checked for URLs.
  constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return unexpected(std::string("invalid international domain name"));
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

expected<std::string, std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return unexpected(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = text::lossy_utf8(text::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ascii->empty()) return unexpected(std::string("empty host"));
  for (unsigned char c : *ascii) {
    if (forbidden_domain_char(c)) return unexpected(std::string("invalid domain character"));
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

expected<std::string, std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return unexpected(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (unsigned char c : input) {
    if (forbidden_host_char(c)) return unexpected(std::string("invalid domain character"));
  }
  return percent_encode(input, EncodeSet::kC0);
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string lower = text::ascii_lower(s);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A path that begins with a separator (or is empty), as segments normalised for "." and "..".
std::string parse_path(std::string_view input, bool special) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (input.empty()) return special ? "/" : "";
  std::vector<std::string> segments;
  std::size_t i = is_sep(input[0]) ? 1 : 0;
  while (true) {
    std::size_t end = i;
    while (end < input.size() && !is_sep(input[end])) ++end;
    std::string_view segment = input.substr(i, end - i);
    bool last = end >= input.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::kPath));
    }
    if (last) break;
    i = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

}  // namespace

expected<Url, std::string> Url::parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return unexpected(std::string("relative URL without a base"));
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return unexpected(std::string("relative URL without a base"));
  url.scheme_ = text::ascii_lower(std::string_view(input).substr(0, colon));
  const bool special = is_special(url.scheme_);

  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = percent_encode(rest.substr(hash + 1), EncodeSet::kFragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = percent_encode(rest.substr(q + 1), special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    rest = rest.substr(0, q);
  }

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  auto starts_with_two_seps = [&](std::string_view s) { return s.size() >= 2 && is_sep(s[0]) && is_sep(s[1]); };

  // Splits "userinfo@host:port" and fills the fields; `file_host` allows an empty host.
  auto parse_authority = [&](std::string_view authority, bool file_host) -> expected<void, std::string> {
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      std::size_t c = userinfo.find(':');
      url.username_ = percent_encode(userinfo.substr(0, c), EncodeSet::kUserinfo);
      if (c != std::string_view::npos) url.password_ = percent_encode(userinfo.substr(c + 1), EncodeSet::kUserinfo);
      authority = authority.substr(at + 1);
      if (authority.empty()) return unexpected(std::string("empty host"));
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    std::size_t search_from = 0;
    if (!host.empty() && host.front() == '[') {
      std::size_t close = host.find(']');
      if (close == std::string_view::npos) return unexpected(std::string("invalid IPv6 address"));
      search_from = close;
    }
    if (std::size_t c = host.find(':', search_from); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (host.empty()) {
      if (special && !file_host) return unexpected(std::string("empty host"));
      if (port) return unexpected(std::string("empty host"));  // "x://:" and "x://u@:" have no host to serialise
      url.host_ = std::string();
    } else {
      auto parsed = special ? parse_special_host(host) : parse_opaque_host(host);
      if (!parsed) return unexpected(parsed.error());
      url.host_ = std::move(*parsed);
      if (file_host && *url.host_ == "localhost") url.host_ = std::string();
    }
    if (port && !port->empty()) {
      if (file_host) return unexpected(std::string("invalid port number"));
      std::uint32_t value = 0;
      for (char c : *port) {
        if (!is_digit(c)) return unexpected(std::string("invalid port number"));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return unexpected(std::string("invalid port number"));
      }
      if (default_port(url.scheme_) != value) url.port_ = static_cast<std::uint16_t>(value);
    }
    return {};
  };

  auto authority_end = [&](std::string_view s) {
    std::size_t end = 0;
    while (end < s.size() && !is_sep(s[end])) ++end;
    return end;
  };

  if (url.scheme_ == "file") {
    url.host_ = std::string();
    if (starts_with_two_seps(rest)) {
      rest.remove_prefix(2);
      std::size_t end = authority_end(rest);
      auto ok = parse_authority(rest.substr(0, end), true);
      if (!ok) return unexpected(ok.error());
      rest = rest.substr(end);
    }
    url.path_ = parse_path(rest, true);
  } else if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    std::size_t end = authority_end(rest);
    auto ok = parse_authority(rest.substr(0, end), false);
    if (!ok) return unexpected(ok.error());
    url.path_ = parse_path(rest.substr(end), true);
  } else if (starts_with_two_seps(rest)) {
    rest.remove_prefix(2);
    std::size_t end = authority_end(rest);
    auto ok = parse_authority(rest.substr(0, end), false);
    if (!ok) return unexpected(ok.error());
    url.path_ = parse_path(rest.substr(end), false);
  } else if (!rest.empty() && rest.front() == '/') {
    url.path_ = parse_path(rest, false);
  } else {
    url.opaque_path_ = true;
    url.path_ = percent_encode(rest, EncodeSet::kC0);
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() >= 2 && path_[0] == '/' && path_[1] == '/') {
    out += "/.";  // keeps a path that begins with "//" from reading as an authority
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

void Url::append_query_pairs(const FormPairs& pairs) {
  if (pairs.empty()) return;
  if (!query_) query_ = std::string();
  if (!query_->empty()) *query_ += '&';
  *query_ += form_serialize(pairs);
}

FormPairs Url::query_pairs() const { return query_ ? form_parse(*query_) : FormPairs(); }

}  // namespace mavren::logto
