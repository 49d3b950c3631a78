/*
 * Seals and opens byte strings with AES-256-GCM under a random 32-byte key kept in the Secret
 * Service or in a key file. protect() tries the Secret Service first and, once that fails, stays
 * with the key file for the life of the object. It writes a letter for the key's source into the
 * header, and unprotect() picks the store by that letter. Both get the key through key_of(), which
 * caches it per store and creates a missing one only for protect(). One mutex guards the cached
 * keys and the failure flag, and failures come back as text.
 */
#include "logto/token_protection.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/fresh_file.h"
#include "common/log.h"
#include "logto/base64url.h"
#include "logto/token_file.h"

namespace mavren::logto {

namespace {

// Sealed layout: magic (4 bytes), source letter (1), nonce (12), ciphertext, tag (16). A 100-byte
// plaintext therefore gives 133 bytes.
constexpr std::string_view kMagic = "MVT1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// These letters are written into the sealed data, so changing one makes existing data fail with
// "unknown key source".
constexpr char kSecretServiceSource = 'S';
constexpr char kKeyFileSource = 'F';

// ---- Secret Service ----

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "ai.mavren.client.TokenKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Lookup and store must pass the same attribute value, or a stored key would not be found again.
constexpr const char* kPurpose = "logto-token-file";

// Cancels a GCancellable when the time runs out, unless disarmed first.
class CancelTimer {
 public:
  CancelTimer(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mutex_);
          // The predicate covers both a spurious wake-up and a disarm that comes before the wait
          // begins. Cancelling happens only if the time ran out with done_ still false.
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  // Joining means the thread can no longer touch the cancellable once the destructor returns, so
  // callers end the timer's scope before they drop their reference.
  ~CancelTimer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last: the thread starts during construction and uses the three members above, which
  // must exist by then.
  std::thread thread_;
};

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "Secret Service error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  expected<std::optional<std::string>, std::string> lookup() override {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar* value = nullptr;
    {
      CancelTimer timer(cancellable, timeout_);
      value = secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose", kPurpose, nullptr);
    }
    g_object_unref(cancellable);
    // A null value alone is ambiguous, so the error is checked first: with an error the call
    // failed or was cancelled, without one no key is stored.
    if (error != nullptr) return unexpected(take_error(error));
    if (value == nullptr) return std::optional<std::string>();
    std::string key(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(key));
  }

  expected<void, std::string> store(const std::string& key) override {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gboolean ok = FALSE;
    {
      CancelTimer timer(cancellable, timeout_);
      // libsecret updates an item that has the same attributes, so this store replaces an earlier
      // key, unlike the key file store.
      ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Mavren sign-in token key",
                                      key.c_str(), cancellable, &error, "purpose", kPurpose, nullptr);
    }
    g_object_unref(cancellable);
    if (!ok) return unexpected(take_error(error));
    return {};
  }

 private:
  std::chrono::milliseconds timeout_;
};

// ---- key file ----

class KeyFileStore final : public KeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}

  expected<std::optional<std::string>, std::string> lookup() override {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing file counts as "no key yet", which lets key_of() create one. Other
      // failures, such as denied permission, must stay errors.
      if (errno == ENOENT) return std::optional<std::string>();
      return unexpected(errno_text());
    }
    std::string key;
    char buffer[256];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The text is taken before close(), which may change errno.
        std::string message = errno_text();
        ::close(fd);
        return unexpected(message);
      }
      if (n == 0) break;
      key.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // An empty file yields an empty string, not nullopt, so key_of() reports a malformed key
    // instead of creating a new one.
    return std::optional<std::string>(std::move(key));
  }

  // The key is written whole to a temp file and linked into place: a crash never leaves a half key, and a
  // key stored meanwhile by another writer is never replaced (link fails with EEXIST).
  expected<void, std::string> store(const std::string& key) override {
    if (auto made = create_private_dirs(file_.parent_path()); !made) return unexpected(made.error().detail);
    std::filesystem::path temp = file_;
    temp += ".tmp";
    struct stat made {};
    int fd = create_fresh_file(temp, 0600, made);  // never written through a link planted at the name
    if (fd < 0) return unexpected(errno_text());
    std::string text = key + "\n";
    std::size_t done = 0;
    std::string failure;
    while (done < text.size() && failure.empty()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as an I/O error, so the loop cannot spin without progress.
      if (n <= 0) {
        failure = n < 0 ? errno_text() : std::make_error_code(std::errc::io_error).message();
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    // fchmod sets the exact mode whatever the umask, and fsync puts the content on disk before the
    // final name can point to it.
    if (failure.empty() && (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)) failure = errno_text();
    if (::close(fd) != 0 && failure.empty()) failure = errno_text();
    // link() goes by name, not by descriptor, so the name is first compared with the file created
    // above.
    if (failure.empty() && !is_same_regular_file(temp, made)) failure = "临时文件已被替换";
    if (failure.empty() && ::link(temp.c_str(), file_.c_str()) != 0) failure = errno_text();
    ::unlink(temp.c_str());
    if (!failure.empty()) return unexpected(failure);
    return {};
  }

 private:
  static std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

  std::filesystem::path file_;
};

// ---- AEAD ----

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The key must be 32 bytes: the cipher reads that many from the pointer without knowing the
// string's length. key_of() ensures this.
expected<std::string, std::string> seal(const std::string& key, char source, std::string_view plain) {
  std::string out(kMagic);
  out += source;
  // Each call draws a new nonce, because GCM loses its protection when a nonce repeats under one
  // key.
  std::string nonce(kNonceBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return unexpected(std::string("random generator failed"));
  }
  CipherCtx c;
  int len = 0;
  std::string cipher(plain.size() + 16, '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // Points into out, which holds just the 5 header bytes here. Nothing may be appended to out
  // until the first update has read them as authenticated data.
  auto* aad = reinterpret_cast<const unsigned char*>(out.data());
  unsigned char tag[kTagBytes];
  int total = 0;
  bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, iv) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, aad, static_cast<int>(out.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1;
  // The ciphertext update has overwritten the header length that the first update left in len.
  total = len;
  ok = ok && EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
  if (!ok) return unexpected(std::string("encryption failed"));
  cipher.resize(static_cast<std::size_t>(total));
  out += nonce;
  out += cipher;
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  return out;
}

expected<std::string, std::string> open_sealed(const std::string& key, std::string_view sealed) {
  const std::size_t header = kMagic.size() + 1;
  // The minimum is 5 + 12 + 16 = 33 bytes, which is an empty plaintext. The check also keeps the
  // length subtraction below from wrapping around.
  if (sealed.size() < header + kNonceBytes + kTagBytes) return unexpected(std::string("protected data is damaged"));
  std::string_view nonce = sealed.substr(header, kNonceBytes);
  std::string_view cipher = sealed.substr(header + kNonceBytes, sealed.size() - header - kNonceBytes - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherCtx c;
  int len = 0;
  std::string plain(cipher.size() + 16, '\0');
  bool ok =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(header)) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) == 1;
  int total = len;
  // The tag must be set before the final call, which verifies it over header and ciphertext. Until
  // that succeeds the decrypted bytes are unverified, so they are returned only afterwards.
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
  if (!ok) return unexpected(std::string("protected data is damaged or was protected under another key"));
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

}  // namespace

std::unique_ptr<KeyStore> secret_service_key_store(std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceKeyStore>(timeout);
}

std::unique_ptr<KeyStore> key_file_store(std::filesystem::path file) {
  return std::make_unique<KeyFileStore>(std::move(file));
}

TokenProtector::TokenProtector(std::unique_ptr<KeyStore> secret_service, std::unique_ptr<KeyStore> key_file) {
  secret_service_.store = std::move(secret_service);
  key_file_.store = std::move(key_file);
}

// For app/auth/logto.json the key file is app/auth/logto.key. No store is contacted until the
// first protect() or unprotect().
std::unique_ptr<TokenProtector> TokenProtector::for_token_file(const std::filesystem::path& token_file) {
  return std::make_unique<TokenProtector>(secret_service_key_store(),
                                          key_file_store(token_file.parent_path() / "logto.key"));
}

// Callers hold mutex_. Once cached, a key is used without asking the store again, so a later
// change there goes unnoticed by this object.
expected<std::string, std::string> TokenProtector::key_of(Slot& slot, bool create) {
  if (slot.key) return *slot.key;
  auto stored = slot.store->lookup();
  if (!stored) return unexpected(stored.error());
  if (!*stored) {
    // A new key could not open data that is already sealed, so unprotect() gets an error and the
    // store stays untouched.
    if (!create) return unexpected(std::string("no key for the protected data"));
    std::string raw(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
      return unexpected(std::string("random generator failed"));
    }
    if (auto saved = slot.store->store(base64url_encode(raw)); !saved) {
      // Another writer may have stored its key first; use that one.
      auto again = slot.store->lookup();
      if (!again || !*again) return unexpected(saved.error());
      stored = std::move(again);
    } else {
      // Cached only after the store accepted it, so nothing is sealed under a key that was never
      // saved.
      slot.key = raw;
      return raw;
    }
  }
  auto raw = base64url_decode(**stored);
  // A malformed key is reported and not overwritten. In protect() this moves on to the key file if
  // it came from the Secret Service, and fails the call if it came from the key file.
  if (!raw || raw->size() != kKeyBytes) return unexpected(std::string("the stored key is malformed"));
  slot.key = *raw;
  return *raw;
}

expected<std::string, std::string> TokenProtector::protect(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!secret_service_failed_) {
    auto key = key_of(secret_service_, true);
    if (key) return seal(*key, kSecretServiceSource, bytes);
    // Remembered so that later calls do not wait for the time-out again.
    secret_service_failed_ = true;
    logger("mavren_logto")
        ->warn("Secret Service unavailable ({}); the token file's key is kept in a key file", key.error());
  }
  auto key = key_of(key_file_, true);
  if (!key) return unexpected(key.error());
  return seal(*key, kKeyFileSource, bytes);
}

expected<std::string, std::string> TokenProtector::unprotect(std::string_view bytes) {
  // Using <= guarantees that the source letter after the magic exists before it is read below.
  if (bytes.size() <= kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
    return unexpected(std::string("not protected data"));
  }
  std::lock_guard lock(mutex_);
  char source = bytes[kMagic.size()];
  expected<std::string, std::string> key = unexpected(std::string("unknown key source"));
  if (source == kSecretServiceSource) {
    // The failure flag is not consulted here: data marked with this letter can be opened only with
    // the Secret Service's key, even after protect() has switched to the key file.
    key = key_of(secret_service_, false);
  } else if (source == kKeyFileSource) {
    key = key_of(key_file_, false);
  }
  if (!key) return unexpected(key.error());
  return open_sealed(*key, bytes);
}

}  // namespace mavren::logto
