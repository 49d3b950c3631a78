// minisign signatures: the public key, the signature file and their check with OpenSSL (Ed25519). Only the
// prehashed form ("ED", the file's BLAKE2b-512 digest signed) is accepted, so a package of any size is
// checked from a digest computed while it streams in. Any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mavren::update {

inline constexpr std::string_view kSignatureMismatch = "The signature verification failed";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 with padding, nothing else; none when malformed.
expected<std::string, std::string> decode_base64(std::string_view text);

// A public-key file (an untrusted comment line and the key line), or the base64 of such a file, or the key
// line alone.
expected<PublicKey, std::string> parse_public_key(std::string_view text);
// A signature file (four lines, CR LF accepted), or the base64 of one.
expected<Signature, std::string> parse_signature(std::string_view text);

// BLAKE2b-512, fed piece by piece.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 64> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks a prehashed signature of the file whose BLAKE2b-512 digest is `digest`: the key id, the file
// signature, then the global signature over the trusted comment. Errors: kOtherKey, kSignatureMismatch.
expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                   const std::array<std::uint8_t, 64>& digest);

}  // namespace mavren::update
