// The minisign signature-file and public-key parsers, then verification. The input is a signature text, a
// NUL, a public-key text, a NUL and the signed bytes. The signature is checked over the bytes' digest with
// a fixed key (a test key, whose signatures the seeds hold) and with the parsed key. A signature that holds
// for the bytes never holds for other bytes, and a key whose id differs is always the other key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/minisign.h"

namespace {

using namespace mavren::update;

// The public key of a pair made with `minisign -G -W` for these seeds; its secret key is not kept.
constexpr std::string_view kFixedKey = "RWTNcWVtPz7JumRI5wFdI3qtPiUbQgQkHkG7HTFZFs9acUhT4+6JP594";

std::array<std::uint8_t, 64> digest_of(std::string_view bytes, std::string_view more = {}) {
  Blake2b512 hash;
  // In two pieces: the digest of a stream fed as it arrives.
  hash.update(bytes.data(), bytes.size() / 2);
  hash.update(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
  hash.update(more.data(), more.size());
  return hash.finish();
}

void check(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  auto verified = verify(key, signature, digest_of(bytes));
  if (signature.key_id != key.key_id && (verified || verified.error() != kOtherKey)) std::abort();
  if (verified && verify(key, signature, digest_of(bytes, "x"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PublicKey fixed = *parse_public_key(kFixedKey);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = input.find('\0');
  const std::string_view signature_text = input.substr(0, first);
  input = first == std::string_view::npos ? std::string_view("") : input.substr(first + 1);
  const auto second = input.find('\0');
  const std::string_view key_text = input.substr(0, second);
  const std::string_view bytes = second == std::string_view::npos ? std::string_view("") : input.substr(second + 1);

  decode_base64(signature_text);
  auto key = parse_public_key(key_text);
  auto signature = parse_signature(signature_text);
  if (!signature) return 0;
  check(fixed, *signature, bytes);
  if (key) check(*key, *signature, bytes);
  return 0;
}
