/*
 * Computes SHA-256 hash sources and writes a content-security policy as header text, after adding
 * such sources to its script and style directives.
 */
#include "config/content_security_policy.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace mavren::config {

std::string sha256_hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Base64 turns the 32 digest bytes into 44 characters. EVP_EncodeBlock also writes a terminating
  // zero, hence 4 * 11 + 1 = 45 bytes.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

std::string render_policy(const ContentSecurityPolicy& policy) {
  std::string text;
  for (const auto& [directive, sources] : policy) {
    if (!text.empty()) text += "; ";
    text += directive;
    text += ' ';
    text += sources;
  }
  return text;
}

ContentSecurityPolicy with_hash_sources(ContentSecurityPolicy policy, const std::vector<HashSource>& sources) {
  for (const HashSource& source : sources) {
    const auto directive = policy.find(source.kind == HashKind::script ? "script-src" : "style-src");
    // Creating the directive here would stop "default-src" from applying to that kind of content.
    if (directive == policy.end()) continue;
    directive->second += ' ';
    directive->second += source.text;
  }
  return policy;
}

}  // namespace mavren::config
