// The token file: what of the sign-in state survives a restart (the user's tokens and a sign-in in
// progress), kept at auth/logto.json in the application-data folder, protected for the current user.
//
// Every function here does synchronous file I/O on the calling thread; callers that save hold the sign-in
// session lock, so one save runs at a time. Token values never reach a log.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "logto/logto_error.h"
#include "logto/token_protection.h"

namespace mavren::logto {

// The tokens of the signed-in user; the user counts as signed in while `id_token` is present.
struct Tokens {
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> access_token;
  std::optional<std::int64_t> access_expires_at;  // Unix seconds

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// A sign-in in progress.
struct Pending {
  std::string redirect_uri;
  std::string state;
  std::string code_verifier;

  friend bool operator==(const Pending&, const Pending&) = default;
};

// The whole document of the file.
struct Persisted {
  Tokens tokens;
  std::optional<Pending> pending;

  friend bool operator==(const Persisted&, const Persisted&) = default;
};

// The compact document: no blank or line break outside texts, keys in declared order, nulls written.
std::string persisted_document(const Persisted& persisted);

// Loads the session from the file. An absent, unreadable, malformed or unprotectable file gives the empty
// session, and the file is left as it is; one that cannot be read (read_token_store fails) is logged. Never
// fails.
Persisted load_logto_state(const std::filesystem::path& file, DataProtector& protector);

// Saves the session: with no token and no pending sign-in the file is removed; otherwise the document is
// protected and written through `logto.tmp` (fsync, then rename over the file). Fails only with `storage`;
// the file then keeps its previous content.
expected<void, LogtoError> save_session(const std::filesystem::path& file, const Tokens& tokens,
                                        const std::optional<Pending>& pending, DataProtector& protector);

// A token file is a few kilobytes; a larger one is not read.
inline constexpr std::uint64_t kMaxTokenFileBytes = 1024 * 1024;

// The whole file; none when it does not exist. Only a regular file of at most kMaxTokenFileBytes is read: a
// link, a FIFO, a device or a larger file is `storage`, found without following, blocking or reading it.
expected<std::optional<std::string>, LogtoError> read_token_store(const std::filesystem::path& file);
// Creates the missing folders (0700), writes `logto.tmp` (0600), flushes it to the device and renames it
// over `file`.
expected<void, LogtoError> write_token_store(const std::filesystem::path& file, std::string_view bytes);
// Deletes the file; a missing file is success. A left-over `logto.tmp` stays.
expected<void, LogtoError> remove_token_store(const std::filesystem::path& file);

// Creates `dir` and each missing parent with mode 0700; existing folders are left as they are.
expected<void, LogtoError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace mavren::logto

namespace mavren::json {
MAVREN_JSON_CODEC(logto::Tokens);
MAVREN_JSON_CODEC(logto::Pending);
MAVREN_JSON_CODEC(logto::Persisted);
}  // namespace mavren::json
