/*
 * Finds a newer release through a list of endpoints, then downloads, verifies and installs it.
 * UpdaterBuilder validates the settings and hands them to an Updater, whose Impl holds the parsed
 * key, running version, headers and HTTP client that both steps use. check() expands each
 * endpoint, fetches it and passes the body to read_manifest(), and the result becomes an Update.
 * download_and_install() takes that Update, streams the package into a TempFile while hashing it,
 * and renames the file over the program after the signature and format checks. Failures travel as
 * text in `expected`, and an early return leaves the TempFile to its destructor.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "common/json.h"
#include "config/url_scope.h"

namespace mavren::update {

namespace {

constexpr std::string_view kNoManifest = "Could not fetch a valid release JSON from the remote";

// An unlisted status gives an empty string, which status_text() takes as the sign to print the
// number alone.
std::string reason_phrase(int status) {
  static const std::map<int, std::string_view> phrases = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string() : std::string(it->second);
}

// For example 404 gives "404 Not Found", while 418, which has no entry in the table, gives "418"
// without a trailing space.
std::string status_text(int status) {
  std::string phrase = reason_phrase(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, because an empty pattern matches at
// every position and the text would grow forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An empty view counts as digits, so callers have to settle the length first, as
// format_date_text() does by cutting fixed widths.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Neither checks for digits nor guards against overflow. Callers run digits() first and pass two
// characters, so the result stays within 0 to 99.
int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string two(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// The target names tried, in order.
std::vector<std::string> target_names(const UpdaterConfig& config) {
  // With a bundle type of "deb" the names are "linux-x86_64-deb" and then "linux-x86_64". The
  // plain name is always last, and read_manifest() relies on that when it takes names.back().
  const std::string base = std::string(kOs) + "-" + std::string(kArch);
  std::vector<std::string> names;
  if (config.bundle_type) names.push_back(base + "-" + *config.bundle_type);
  names.push_back(base);
  return names;
}

// Gives null both for a missing member and for one of another type, so callers treat the two
// alike.
const json::Value* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

// There are two ways to fail, and check() treats them differently. An error return means the body
// is no usable manifest, and the next endpoint is tried. A returned manifest whose `entry` holds
// an error is a valid answer without this target, and it ends the check.
expected<ReleaseManifest, std::string> read_manifest(std::string_view body, const UpdaterConfig& config) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return unexpected(std::string("the release JSON is not an object"));
  ReleaseManifest m;
  const json::Value* version = string_member(*value, "version");
  if (version == nullptr) return unexpected(std::string("the release JSON has no `version`"));
  auto parsed = SemVer::parse(version->get<std::string>());
  if (!parsed) return unexpected("the release JSON's version is not a semantic version: " + version->get<std::string>());
  m.version = std::move(*parsed);
  // Notes and date may be absent or null, but a value of the wrong type rejects the whole
  // manifest.
  if (const json::Value* notes = json::member(*value, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return unexpected(std::string("the release JSON's `notes` is not text"));
    m.notes = notes->get<std::string>();
  }
  if (const json::Value* date = json::member(*value, "pub_date"); date != nullptr && !date->is_null()) {
    auto text = date->is_string() ? format_date_text(date->get<std::string>()) : std::nullopt;
    if (!text) return unexpected(std::string("the release JSON's `pub_date` is not an RFC 3339 date-time"));
    m.date = std::move(*text);
  }
  const auto names = target_names(config);
  const json::Value* platforms = json::member(*value, "platforms");
  if (platforms != nullptr && platforms->is_object()) {
    for (const auto& name : names) {
      const json::Value* entry = json::member(*platforms, name);
      // The first name present decides. If its entry is incomplete the manifest is rejected, and
      // the more general name after it is not tried.
      if (entry == nullptr) continue;
      const json::Value* url = entry->is_object() ? string_member(*entry, "url") : nullptr;
      const json::Value* sig = entry->is_object() ? string_member(*entry, "signature") : nullptr;
      if (url == nullptr || sig == nullptr) {
        return unexpected("the release JSON's entry `" + name + "` lacks `url` or `signature`");
      }
      m.entry = ReleaseManifest::Entry{name, url->get<std::string>(), sig->get<std::string>()};
      return m;
    }
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + ("\"" + name + "\"");
    // Stored in `entry` rather than returned as an error, so that check() reports it instead of
    // moving on to the next endpoint.
    m.entry = unexpected("None of the fallback platforms `[" + list + "]` were found in the response `platforms` object");
    return m;
  }
  // Reached when `platforms` is missing or not an object: a manifest for a single target keeps
  // `url` and `signature` at the top level. It names no target, so the plain name is recorded.
  const json::Value* url = string_member(*value, "url");
  const json::Value* sig = string_member(*value, "signature");
  if (url == nullptr || sig == nullptr) {
    return unexpected(std::string("the release JSON has neither `platforms` nor `url` and `signature`"));
  }
  m.entry = ReleaseManifest::Entry{names.back(), url->get<std::string>(), sig->get<std::string>()};
  return m;
}

namespace {

// A temporary file beside the program, removed unless released.
class TempFile {
 public:
  // The file has to be in the program's own directory, because rename() cannot cross file systems.
  // For /opt/mavren the pattern is /opt/.mavren.update-XXXXXX, and mkstemp() writes the chosen
  // name back into the string. `path_` is set only on success, so the destructor does not unlink a
  // file that was never created.
  explicit TempFile(const std::filesystem::path& beside) {
    std::string pattern = (beside.parent_path() / ("." + beside.filename().string() + ".update-XXXXXX")).string();
    fd_ = ::mkstemp(pattern.data());
    if (fd_ >= 0) path_ = pattern;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // write() may accept fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stopped. A result of zero counts as failure, which keeps the loop from spinning.
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor does not close the number again, even when
    // close() reports an error.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

// Works by fixed positions: the first 19 characters are date and time, then come an optional
// fraction and a mandatory offset, hence the minimum of 20. For "2025-03-07T14:30:15.25+08:00" the
// rest is ".25+08:00", the fraction becomes "25" and the offset "+08:00:00".
std::optional<std::string> format_date_text(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.f+](Z|±HH:MM)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const std::string_view year = s.substr(0, 4), month = s.substr(5, 2), day = s.substr(8, 2),
                         hour = s.substr(11, 2), minute = s.substr(14, 2), second = s.substr(17, 2);
  for (auto part : {year, month, day, hour, minute, second}) {
    if (!digits(part)) return std::nullopt;
  }
  // RFC 3339 allows second 60 for leap seconds.
  if (to_int(month) < 1 || to_int(month) > 12 || to_int(day) < 1 || to_int(day) > 31 || to_int(hour) > 23 ||
      to_int(minute) > 59 || to_int(second) > 60) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  std::string nanos = "0";
  if (!rest.empty() && rest[0] == '.') {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // A point with no digit after it is refused.
    if (n == 1) return std::nullopt;
    // Digits beyond the ninth are cut off, not rounded. The stripping below stops at one
    // character, so ".000" gives "0".
    std::string fraction(rest.substr(1, std::min<std::size_t>(n - 1, 9)));
    fraction.resize(9, '0');
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    nanos = fraction;
    rest.remove_prefix(n);
  }
  std::string offset;
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && digits(rest.substr(1, 2)) &&
             digits(rest.substr(4, 2)) && to_int(rest.substr(1, 2)) <= 23 && to_int(rest.substr(4, 2)) <= 59) {
    offset = std::string(1, rest[0]) + std::string(rest.substr(1, 2)) + ":" + std::string(rest.substr(4, 2)) + ":00";
  } else {
    return std::nullopt;
  }
  // Going through to_int() drops the leading zero of the hour, so 09 prints as "9", while two()
  // keeps it for minutes and seconds.
  return std::string(year) + "-" + std::string(month) + "-" + std::string(day) + " " +
         std::to_string(to_int(hour)) + ":" + two(to_int(minute)) + ":" + two(to_int(second)) + "." + nanos + " " +
         offset;
}

std::string expand_endpoint(std::string_view url, const UpdaterConfig& config) {
  std::string out(url);
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", config.current_version},
      {"target", std::string(kOs)},
      {"arch", std::string(kArch)},
  };
  // The opening and closing braces vary independently, so "{{arch%7D%7D" is replaced too. Unknown
  // names stay in the URL, and so does the bundle_type placeholder when the configuration has no
  // bundle type.
  for (std::string_view open : {"{{", "%7B%7B", "%7b%7b"}) {
    for (std::string_view close : {"}}", "%7D%7D", "%7d%7d"}) {
      for (const auto& [name, value] : values) {
        replace_all(out, std::string(open) + std::string(name) + std::string(close), value);
      }
      if (config.bundle_type) {
        replace_all(out, std::string(open) + "bundle_type" + std::string(close), *config.bundle_type);
      }
    }
  }
  return out;
}

// Filled by UpdaterBuilder::build() after every check has passed, so check() and
// download_and_install() use `key`, `current` and `client` without testing them.
struct Updater::Impl {
  UpdaterConfig config;
  PublicKey key;
  SemVer current;
  net::Headers headers;
  std::vector<std::string> endpoints;
  std::unique_ptr<net::HttpClient> client;
};

Updater::Updater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
// A moved-from Updater has a null `impl_` and must not be used except to assign to it or destroy
// it.
Updater::~Updater() = default;
Updater::Updater(Updater&&) noexcept = default;
Updater& Updater::operator=(Updater&&) noexcept = default;

expected<std::optional<Update>, std::string> Updater::check(const net::CancelToken& cancel) {
  // Keeps the latest transport or manifest error. A reply with a status outside 2xx does not touch
  // it, so if only such replies came, the caller gets kNoManifest.
  std::optional<std::string> last_error;
  for (const auto& endpoint : impl_->endpoints) {
    net::Request request;
    request.url = expand_endpoint(endpoint, impl_->config);
    request.headers = impl_->headers;
    // Only a default: an Accept header set through the builder wins.
    if (!net::find_header(request.headers, "Accept")) request.headers.emplace_back("Accept", "application/json");
    request.timeouts = impl_->config.timeouts;
    request.max_reply_bytes = impl_->config.max_manifest_bytes;
    request.cancel = cancel;
    auto reply = impl_->client->perform(request);
    if (!reply) {
      last_error = reply.error().message;
      continue;
    }
    // No content is a definite answer that there is no update, so the remaining endpoints are not
    // asked.
    if (reply->status == 204) return std::optional<Update>();
    if (reply->status < 200 || reply->status > 299) continue;
    auto manifest = read_manifest(reply->body, impl_->config);
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    // Comes before the version comparison, so a manifest without this target is an error even when
    // its version is not newer.
    if (!manifest->entry) return unexpected(manifest->entry.error());
    // Never offer the running version or an older one, whatever the manifest says.
    if (!(impl_->current < manifest->version)) return std::optional<Update>();
    Update update;
    update.version = std::move(manifest->version);
    update.notes = std::move(manifest->notes);
    update.date = std::move(manifest->date);
    update.target = std::move(manifest->entry->target);
    update.url = std::move(manifest->entry->url);
    update.signature = std::move(manifest->entry->signature);
    update.headers = impl_->headers;
    return std::optional<Update>(std::move(update));
  }
  return unexpected(last_error.value_or(std::string(kNoManifest)));
}

expected<void, std::string> Updater::download_and_install(const Update& update, const std::filesystem::path& installed,
                                                          const Progress& progress, const BeforeReplace& before_replace,
                                                          const net::CancelToken& cancel) {
  // Checked again here because Update is a plain struct that any caller can fill in, not only
  // check().
  if (!(impl_->current < update.version)) {
    return unexpected("the update " + update.version.to_string() + " is not newer than the running version");
  }
  // The signature and the address are checked before any file is created or any request is sent.
  auto signature = parse_signature(update.signature);
  if (!signature) return unexpected(signature.error());
  auto url = config::parse_url(update.url);
  if (!url || url->scheme != "https") return unexpected(std::string("the package address is not an https URL"));

  TempFile file(installed);
  if (file.fd() < 0) return unexpected("cannot create the download file: " + std::string(std::strerror(errno)));

  net::Request request;
  request.url = url->normalized;
  request.headers = update.headers;
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.timeouts = impl_->config.timeouts;
  request.max_reply_bytes = impl_->config.max_package_bytes;
  request.cancel = cancel;

  Blake2b512 hash;
  std::optional<std::uint64_t> total;
  std::array<char, 4> magic{};
  std::size_t magic_len = 0;
  std::optional<std::string> status_error;
  net::ReplySink sink;
  // Stops on a bad status, so an error page never reaches the download file.
  sink.on_head = [&](const net::ReplyHead& head) {
    if (head.status < 200 || head.status > 299) {
      status_error = "`Download request failed with status: " + status_text(head.status) + "`";
      return net::SinkVerdict::stop();
    }
    total = head.content_length();
    return net::SinkVerdict::go();
  };
  sink.on_data = [&](const char* data, std::size_t size) {
    // The write comes first, so the hash and the progress count only bytes that reached the file.
    if (!file.write(data, size)) return net::SinkVerdict::fail("cannot write the download file");
    hash.update(data, size);
    // The first piece may be shorter than four bytes, so the magic is gathered across pieces.
    for (std::size_t i = 0; i < size && magic_len < magic.size(); ++i) magic[magic_len++] = data[i];
    if (progress) progress(size, total);
    return net::SinkVerdict::go();
  };
  auto reply = impl_->client->perform(request, &sink);
  // Tested before `reply`, so the status text is reported whatever perform() returns for a
  // transfer that the sink stopped.
  if (status_error) return unexpected(*status_error);
  if (!reply) {
    if (reply.error().kind == net::HttpErrorKind::TooLarge) {
      return unexpected("the package is larger than " + std::to_string(impl_->config.max_package_bytes) + " bytes");
    }
    return unexpected(reply.error().message);
  }

  if (auto verified = verify(impl_->key, *signature, hash.finish()); !verified) return unexpected(verified.error());
  // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
  // the \x escape.
  if (magic_len < 4 || std::string_view(magic.data(), 4) != "\x7f" "ELF") {
    return unexpected(std::string("invalid updater binary format"));
  }

  struct stat st {};
  // The mask drops the file-type bits of st_mode, so 0100750 becomes 0750. When stat() fails, for
  // instance because nothing is installed yet, 0755 is used.
  const mode_t mode = ::stat(installed.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // mkstemp() creates the file with mode 0600, so the mode has to be set. fsync() puts the content
  // on disk before the rename makes it visible under the program's name. close() comes last
  // because the other two need the open descriptor.
  if (::fchmod(file.fd(), mode) != 0 || ::fsync(file.fd()) != 0 || !file.close()) {
    return unexpected("cannot finish the download file: " + std::string(std::strerror(errno)));
  }
  if (before_replace) {
    if (auto go = before_replace(); !go) return unexpected(go.error());
  }
  // rename() swaps the name in one step, so `installed` refers to either the old program or the
  // complete new one.
  if (::rename(file.path().c_str(), installed.c_str()) != 0) {
    return unexpected("cannot replace the installed program: " + std::string(std::strerror(errno)));
  }
  // The temporary name is gone after the rename, so the destructor must not unlink it.
  file.release();
  return {};
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config) : config_(std::move(config)) {}

expected<void, std::string> UpdaterBuilder::header(std::string name, std::string value) {
  // A rejected header leaves the list as it was. Accepted ones are appended, and a repeated name
  // is not merged.
  if (!net::is_header_token(name)) return unexpected("invalid header name: " + name);
  if (!net::is_safe_header_value(value)) return unexpected("invalid header value for " + name);
  headers_.emplace_back(std::move(name), std::move(value));
  return {};
}

expected<void, std::string> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  if (urls.empty()) return unexpected(std::string("no update endpoint"));
  // The addresses are checked with their placeholders still in them, and the original text is
  // stored because expand_endpoint() needs it. One bad address refuses the whole list and keeps
  // the previous one.
  for (const auto& u : urls) {
    auto parsed = config::parse_url(u);
    if (!parsed || parsed->scheme != "https") return unexpected("the update endpoint is not an https URL: " + u);
  }
  endpoints_ = std::move(urls);
  return {};
}

// Nothing is moved out of the builder until every check has passed, so it stays intact after an
// error. A success empties it, so it builds one Updater.
expected<Updater, std::string> UpdaterBuilder::build() {
  auto key = parse_public_key(config_.public_key);
  if (!key) return unexpected(key.error());
  auto current = SemVer::parse(config_.current_version);
  if (!current) return unexpected("the running version is not a semantic version: " + config_.current_version);
  if (endpoints_.empty()) return unexpected(std::string("no update endpoint"));
  auto client = net::HttpClient::create(config_.client);
  if (!client) return unexpected(client.error().message);
  auto impl = std::make_unique<Updater::Impl>();
  impl->config = std::move(config_);
  impl->key = *key;
  impl->current = std::move(*current);
  impl->headers = std::move(headers_);
  impl->endpoints = std::move(endpoints_);
  impl->client = std::move(*client);
  return Updater(std::move(impl));
}

}  // namespace mavren::update
