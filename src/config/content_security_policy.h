// The page's content-security policy and the hash sources that let exactly the shipped scripts run under it.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mavren::config {

// Directive name → its sources as one text ("'self' data:"). Rendered in name order.
using ContentSecurityPolicy = std::map<std::string, std::string>;

enum class HashKind { script, style };

// A CSP hash source: `text` is "'sha256-" + base64 of the SHA-256 digest + "'" (53 characters).
struct HashSource {
  HashKind kind = HashKind::script;
  std::string text;

  friend bool operator==(const HashSource&, const HashSource&) = default;
};

// The CSP hash-source text of `bytes`.
std::string sha256_hash_source(std::string_view bytes);

// "name sources" for each directive, joined with "; ".
std::string render_policy(const ContentSecurityPolicy& policy);

// `policy` with the script sources appended to "script-src" and the style sources to "style-src"; a
// directive that the policy lacks gets nothing.
ContentSecurityPolicy with_hash_sources(ContentSecurityPolicy policy, const std::vector<HashSource>& sources);

}  // namespace mavren::config
