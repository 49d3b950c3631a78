/*
 * Turns the sign-in state into bytes on disk and back. Saving runs from the codecs through
 * persisted_document and the protector to write_token_store, which fills a temporary file and
 * renames it over the real one; loading takes the reverse path and also accepts clear JSON. I/O
 * failures travel upwards as storage errors, and load_logto_state is where they end, as an empty
 * session. The codecs at the end fix the key names and their order.
 */
#include "logto/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/fresh_file.h"
#include "common/log.h"

namespace mavren::logto {

namespace {

// Reads errno at once, so call it straight after the failing call. In a return statement it runs
// before the Fd destructor, whose close could change errno.
LogtoError errno_storage() { return io_error_to_storage(std::error_code(errno, std::generic_category())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  bool close() {
    // The member is cleared first, so the destructor cannot close the same number again after it
    // may have been reused.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

std::string persisted_document(const Persisted& persisted) { return json::write_text(persisted); }

expected<void, LogtoError> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The parent comparison ends the recursion at the root, whose parent is itself. With only /a
  // present, /a/b/c makes b, then c.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path()); !parent) return parent;
  }
  // EEXIST passes because another process may create the folder between the check above and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno_storage());
  return {};
}

expected<std::optional<std::string>, LogtoError> read_token_store(const std::filesystem::path& file) {
  // Neither a link (to /dev/zero, say) nor a FIFO, which would block the start in open, is read.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a missing file counts as "nothing saved". A link in the last path component fails the
    // open with another errno and becomes an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(errno_storage());
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks concern the very object that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return unexpected(errno_storage());
  if (!S_ISREG(st.st_mode)) return unexpected(LogtoError::storage("不是普通文件"));
  // The limit is inclusive: 1048576 bytes pass, 1048577 do not.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTokenFileBytes) return unexpected(LogtoError::storage("文件过大"));
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno_storage());
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (content.size() > kMaxTokenFileBytes) return unexpected(LogtoError::storage("文件过大"));
  }
  return std::optional<std::string>(std::move(content));
}

expected<void, LogtoError> write_token_store(const std::filesystem::path& file, std::string_view bytes) {
  if (auto made = create_private_dirs(file.parent_path()); !made) return made;
  std::filesystem::path temp = file;
  // For logto.json this gives logto.tmp in the same folder, hence on the same file system, which
  // rename needs.
  temp.replace_extension(".tmp");
  // Made fresh: a link planted at the temporary name must not carry the sealed bytes to its target.
  struct stat made {};
  Fd fd(create_fresh_file(temp, 0600, made));
  if (fd.get() < 0) return unexpected(errno_storage());
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from what was done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno_storage());
    // A zero result sets no errno and would loop forever, so it gets an explicit I/O error.
    if (n == 0) return unexpected(io_error_to_storage(std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the real name does not come to stand for data still
  // unwritten.
  if (::fsync(fd.get()) != 0) return unexpected(errno_storage());
  if (!fd.close()) return unexpected(errno_storage());
  // Compares what now bears the temporary name with the file recorded at creation, since rename
  // goes by name and not by descriptor.
  if (!is_same_regular_file(temp, made)) return unexpected(LogtoError::storage("临时文件已被替换"));
  if (::rename(temp.c_str(), file.c_str()) != 0) return unexpected(errno_storage());
  return {};
}

expected<void, LogtoError> remove_token_store(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return unexpected(errno_storage());
  return {};
}

Persisted load_logto_state(const std::filesystem::path& file, DataProtector& protector) {
  auto content = read_token_store(file);
  if (!content) {
    logger("mavren_logto")->warn("令牌文件无法读取,以未登录状态启动:{}", content.error().detail);
    return {};
  }
  // No file is the normal signed-out start and is not logged.
  if (!*content) return {};
  std::string_view bytes = **content;
  std::size_t first = bytes.find_first_not_of(" \t\n\r");
  std::string document;
  // The first non-blank byte decides: '{' means clear JSON, while anything else, blank-only
  // content included, goes to the protector.
  if (first != std::string_view::npos && bytes[first] == '{') {
    document = std::string(bytes);
  } else {
    auto plain = protector.unprotect(bytes);
    if (!plain) return {};
    document = std::move(*plain);
  }
  auto persisted = json::read_text<Persisted>(document);
  if (!persisted) return {};
  return std::move(*persisted);
}

expected<void, LogtoError> save_session(const std::filesystem::path& file, const Tokens& tokens,
                                        const std::optional<Pending>& pending, DataProtector& protector) {
  // An expiry time alone is not worth keeping, so access_expires_at is left out of the test.
  if (!tokens.id_token && !tokens.refresh_token && !tokens.access_token && !pending) {
    return remove_token_store(file);
  }
  std::string document = persisted_document(Persisted{tokens, pending});
  // Protecting comes before any disk access, so a failure here leaves the old file alone.
  auto protected_bytes = protector.protect(document);
  if (!protected_bytes) return unexpected(LogtoError::storage(protected_bytes.error()));
  return write_token_store(file, *protected_bytes);
}

}  // namespace mavren::logto

namespace mavren::json {

expected<logto::Tokens, Error> Codec<logto::Tokens>::read(const Value& value) {
  logto::Tokens t;
  // The fields are filled by reference into t, which is moved out only on success. Their order
  // matters too, because a JSON array is read by position.
  return read_record("struct Tokens", value,
                     {optional("id_token", t.id_token), optional("refresh_token", t.refresh_token),
                      optional("access_token", t.access_token), optional("access_expires_at", t.access_expires_at)})
      .map([&] { return std::move(t); });
}

Value Codec<logto::Tokens>::write(const logto::Tokens& t) {
  return object({{"id_token", json::write(t.id_token)},
                 {"refresh_token", json::write(t.refresh_token)},
                 {"access_token", json::write(t.access_token)},
                 {"access_expires_at", json::write(t.access_expires_at)}});
}

expected<logto::Pending, Error> Codec<logto::Pending>::read(const Value& value) {
  logto::Pending p;
  return read_record("struct Pending", value,
                     {required("redirect_uri", p.redirect_uri), required("state", p.state),
                      required("code_verifier", p.code_verifier)})
      .map([&] { return std::move(p); });
}

Value Codec<logto::Pending>::write(const logto::Pending& p) {
  return object({{"redirect_uri", p.redirect_uri}, {"state", p.state}, {"code_verifier", p.code_verifier}});
}

expected<logto::Persisted, Error> Codec<logto::Persisted>::read(const Value& value) {
  logto::Persisted p;
  // A missing key leaves the empty default, so {} reads as an empty session.
  return read_record("struct Persisted", value, {defaulted("tokens", p.tokens), defaulted("pending", p.pending)})
      .map([&] { return std::move(p); });
}

Value Codec<logto::Persisted>::write(const logto::Persisted& p) {
  return object({{"tokens", json::write(p.tokens)}, {"pending", json::write(p.pending)}});
}

}  // namespace mavren::json
