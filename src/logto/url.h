// Absolute URLs after the WHATWG URL Standard: parsing (no base URL), the serialised components, and the
// appending of form-encoded query pairs. Special schemes (http, https, ws, wss, ftp, file) get their host
// parsed as a domain (IDNA through ICU), IPv4 or IPv6 address, their default port dropped and their path
// normalised; other schemes keep an opaque host or path.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logto/form.h"

namespace mavren::logto {

// A plain value; any thread.
class Url {
 public:
  // Parses an absolute URL. The error is the parser's description ("relative URL without a base",
  // "empty host", "invalid port number", ...).
  static expected<Url, std::string> parse(std::string_view input);

  // The whole serialised URL.
  std::string href() const;

  std::string_view scheme() const { return scheme_; }  // lower case, without ':'
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // Serialised host (IPv6 in brackets); none for a URL without authority. A file URL may have an empty one.
  const std::optional<std::string>& host() const { return host_; }
  // None when absent or the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // Serialised path ("/a/b", or the opaque path of a URL such as "mailto:x").
  std::string_view path() const { return path_; }
  // Without '?' / '#'; none when the URL has no '?' / '#'.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // Appends the pairs, form-encoded, after the query the URL already has ('&' between them when that query
  // is not empty); the fragment stays last.
  void append_query_pairs(const FormPairs& pairs);

  // The query parsed as form pairs (empty without a query).
  FormPairs query_pairs() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace mavren::logto
