/*
 * Turns minisign key and signature text into fixed-size fields and checks a BLAKE2b-512 digest
 * against them with OpenSSL. Both parsers accept a file or its base64, split it into lines and cut
 * the decoded bytes at fixed offsets. A caller feeds the data to Blake2b512 piece by piece, calls
 * finish once, and hands the digest to verify with the parsed key and signature. Parsers report
 * failures as descriptive text, verify as one of two fixed messages.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace mavren::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a space, unlike kUntrusted, because its length is also used to cut the prefix off. The
// remaining comment is signed data and must not begin with a stray space.
constexpr std::string_view kTrusted = "trusted comment: ";

// The results are views into text, which must outlive them. Empty lines at the end are dropped but
// inner ones count: "a\r\nb\n\n" gives "a" and "b", while "a\n\nb" gives three lines.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The text itself when it starts like a minisign file, else its base64 decoding.
expected<std::string, std::string> unwrap(std::string_view text) {
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = decode_base64(text);
  if (!decoded) return unexpected(decoded.error());
  if (!std::string_view(*decoded).starts_with(kUntrusted)) return unexpected(std::string("not a minisign file"));
  return decoded;
}

// sig must point to 64 bytes. Any OpenSSL failure, not just a wrong signature, gives false.
bool ed25519_verify(const std::array<std::uint8_t, 32>& pk, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk.data(), pk.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 hashes the message itself, and the message must be
  // passed in one call. Results are compared with 1 since errors may be negative, which would
  // otherwise read as true.
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, sig, 64, msg, len) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

// The characters are checked here first because EVP_DecodeBlock tolerates surrounding white space,
// which this function refuses.
expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return unexpected(std::string("malformed base64"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || (c == '=' && i >= text.size() - 2);
    if (!ok) return unexpected(std::string("malformed base64"));
  }
  // Padding may fill the last place or the last two, so an ending such as "Q=A" is refused.
  if (text[text.size() - 2] == '=' && text.back() != '=') return unexpected(std::string("malformed base64"));
  // Four characters make three bytes. For "QQ==", n is 3 and padding is 2, which leaves the single
  // byte "A".
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return unexpected(std::string("malformed base64"));
  // EVP_DecodeBlock counts the padding as output bytes.
  const std::size_t padding = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  // Declared outside the block because line points into it until the key is decoded.
  std::string file;
  std::string_view line = trim(text);
  // A key begins with the bytes "Ed", which base64 writes as "RW". The base64 of a whole file
  // begins with "dW", from "untrusted", so the two cannot be confused.
  if (!line.starts_with("RW")) {  // not a bare key line: a file, or its base64
    auto unwrapped = unwrap(text);
    if (!unwrapped) return unexpected("invalid public key: " + unwrapped.error());
    file = std::move(*unwrapped);
    auto ls = lines(file);
    if (ls.size() != 2) return unexpected(std::string("invalid public key: expected two lines"));
    line = ls[1];
  }
  auto raw = decode_base64(trim(line));
  // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return unexpected(std::string("invalid public key: malformed key line"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

expected<Signature, std::string> parse_signature(std::string_view text) {
  auto file = unwrap(text);
  if (!file) return unexpected("invalid signature: " + file.error());
  auto ls = lines(*file);
  if (ls.size() != 4 || !ls[2].starts_with(kTrusted)) {
    return unexpected(std::string("invalid signature: expected four lines with a trusted comment"));
  }
  auto raw = decode_base64(trim(ls[1]));
  // 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the signature. The global signature
  // below is 64 bytes with no header.
  if (!raw || raw->size() != 74) return unexpected(std::string("invalid signature: malformed signature line"));
  auto global = decode_base64(trim(ls[3]));
  if (!global || global->size() != 64) return unexpected(std::string("invalid signature: malformed global signature"));
  Signature sig;
  const std::string alg = raw->substr(0, 2);
  // The legacy "Ed" form parses here, and it is verify that turns it down.
  if (alg != "ED" && alg != "Ed") return unexpected(std::string("invalid signature: unknown algorithm"));
  sig.prehashed = alg == "ED";
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Not trimmed: verify rebuilds the signed bytes from it, so a lost space would make the global
  // signature fail.
  sig.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

struct Blake2b512::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_blake2b512(), nullptr);
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(impl_->ctx); }

// Where the data is split does not matter: "ab" then "c" gives the same digest as "abc".
void Blake2b512::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

// Call it once, after the last update: finalising ends the digest, and nothing here starts the
// context again.
std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                   const std::array<std::uint8_t, 64>& digest) {
  // Comes first so that a signature made with another key gets its own message instead of a
  // general mismatch.
  if (signature.key_id != key.key_id) return unexpected(std::string(kOtherKey));
  // The legacy form signs the whole file, which a streamed download does not keep.
  if (!signature.prehashed) return unexpected(std::string(kSignatureMismatch));
  // The 64 digest bytes are themselves the signed message.
  if (!ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size())) {
    return unexpected(std::string(kSignatureMismatch));
  }
  // The global signature covers the file signature followed by the comment, in that order. This
  // ties the comment to this one signature, so it cannot be moved to another.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature.data(), global.data(), global.size())) {
    return unexpected(std::string(kSignatureMismatch));
  }
  return {};
}

}  // namespace mavren::update
