// Protection of the token file for the current user: an AEAD (AES-256-GCM, random nonce) under a key kept
// in the Secret Service, or, where no Secret Service answers, in a 0600 key file beside the token file.
//
// Protected bytes: "MVT1", one byte naming where the key lives ('S' Secret Service, 'F' key file), the
// 12-byte nonce, the cipher text and the 16-byte tag; the first five bytes are authenticated too. They
// never begin with '{' or a JSON blank, which is how a file in clear JSON is told apart.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mavren::logto {

// Protect and unprotect, as the token file needs them. Errors are texts for `storage` details.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual expected<std::string, std::string> protect(std::string_view bytes) = 0;
  // Fails when the bytes were protected under another key or are damaged.
  virtual expected<std::string, std::string> unprotect(std::string_view bytes) = 0;
};

// Where one key is kept.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key text, none when nothing is stored, or an error when the store does not answer.
  virtual expected<std::optional<std::string>, std::string> lookup() = 0;
  virtual expected<void, std::string> store(const std::string& key) = 0;
};

// The Secret Service through libsecret, on the session bus of this process. Each call gives up after
// `timeout` (a locked keyring may otherwise wait for a password prompt without end). Any thread.
std::unique_ptr<KeyStore> secret_service_key_store(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A key file, created 0600 (its folder 0700) when a key is first stored. Any thread.
std::unique_ptr<KeyStore> key_file_store(std::filesystem::path file);

// The token file's protector. Keys are fetched once and kept in memory; when the Secret Service does not
// answer, the key file is used from then on and that is logged once. Thread-safe.
class TokenProtector final : public DataProtector {
 public:
  TokenProtector(std::unique_ptr<KeyStore> secret_service, std::unique_ptr<KeyStore> key_file);

  // The production set-up: the Secret Service, and `logto.key` in the token file's folder as fall-back.
  static std::unique_ptr<TokenProtector> for_token_file(const std::filesystem::path& token_file);

  expected<std::string, std::string> protect(std::string_view bytes) override;
  expected<std::string, std::string> unprotect(std::string_view bytes) override;

 private:
  struct Slot {
    std::unique_ptr<KeyStore> store;
    std::optional<std::string> key;  // 32 raw bytes once known
  };
  // The slot's key; with `create`, a new random key is made and stored when none is.
  expected<std::string, std::string> key_of(Slot& slot, bool create);

  std::mutex mutex_;  // guards the slots and the flag
  Slot secret_service_;
  Slot key_file_;
  bool secret_service_failed_ = false;
};

}  // namespace mavren::logto
