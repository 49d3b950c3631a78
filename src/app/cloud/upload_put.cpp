/*
 * Sends one byte range of a recording file to an https address with PUT and answers the ETag of
 * the reply. upload_put_with checks the address, the announced length, the file and the range
 * before anything is sent, then registers a cancel token under the task ID and runs the transfer
 * on a thread of UploadPutState. The descriptor that passed the checks is the one that is read, so
 * the file is not opened by name again. A cancel by the page and the end of the process fire the
 * same token, and the entry is removed once the transfer ends.
 */
#include "app/cloud/upload_put.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "app/frame/blocking.h"
#include "app/frame/folders.h"
#include "common/text.h"

namespace mavren::app {
namespace {

// Gives the header object a type of its own, so that a codec can read it into a list that keeps
// the order of the names.
struct HeaderMap {
  std::vector<std::pair<std::string, std::string>> items;
};

}  // namespace
}  // namespace mavren::app

namespace mavren::json {

template <>
struct Codec<app::HeaderMap> {
  static expected<app::HeaderMap, Error> read(const Value& value) {
    if (!value.is_object()) return unexpected(invalid_type(value, "a map"));
    app::HeaderMap map;
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto text = json::read<std::string>(it.value());
      if (!text) return unexpected(std::move(text.error()));
      // A name given twice keeps its last value, as a map would.
      auto same = std::find_if(map.items.begin(), map.items.end(), [&](const auto& h) { return h.first == it.key(); });
      // {"A":"1","B":"2","A":"3"} would give A=3, B=2: the first position with the last value.
      // Names are compared exactly here, so "A" and "a" stay two headers.
      if (same != map.items.end()) {
        same->second = std::move(*text);
      } else {
        map.items.emplace_back(it.key(), std::move(*text));
      }
    }
    return map;
  }
};

expected<app::PutRequest, Error> Codec<app::PutRequest>::read(const Value& value) {
  app::PutRequest r;
  app::HeaderMap headers;
  auto ok = read_record("struct PutRequest", value,
                        {required("taskId", r.task_id), required("url", r.url), required("headers", headers),
                         required("path", r.path), required("offset", r.offset), required("length", r.length)});
  if (!ok) return unexpected(std::move(ok.error()));
  r.headers = std::move(headers.items);
  return r;
}

Value Codec<app::PutResult>::write(const app::PutResult& r) { return object({{"etag", json::write(r.etag)}}); }

}  // namespace mavren::json

namespace mavren::app {
namespace {

constexpr std::string_view kBadUrl = "上传地址必须是 https";
constexpr std::string_view kLengthMismatch = "上传长度与预签名不一致";
constexpr std::string_view kBadPath = "只能上传录音目录里的文件";
constexpr std::string_view kBadRange = "上传范围超出文件大小";
constexpr std::string_view kCancelled = "上传已取消";

CommandError err(std::string_view code, std::string_view message) {
  return CommandError::make(std::string(code), std::string(message));
}

// Folds ASCII letters only, which is enough for the header names compared here.
bool iequals(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// Content-Length headers of the page must all agree with the range up to the first that holds it.
bool content_length_agrees(const PutRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (!iequals(name, "content-length")) continue;
    // " +1024 " agrees with a length of 1024: blanks are trimmed, and one plus sign is removed
    // because from_chars does not accept it. An empty value, "12a", a negative number or one too
    // large for 64 bits counts as a mismatch.
    std::string_view v = text::trim(value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || n != req.length) return false;
    return true;
  }
  // Without the header there is nothing to contradict; the length sent comes from the request's
  // own `length`.
  return true;
}

// Sole owner of a file descriptor, with -1 for none. Moving leaves -1 behind, so the descriptor is
// closed exactly once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a move onto itself would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Compares whole path components, so /rec/a.wav is inside /rec but /recordings/a.wav is not, as a
// plain text prefix would have it. Both paths must be resolved already, because ".." gets no
// special treatment.
bool inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == file.end() || *f != *p) return false;
  }
  return p != file.end();  // the folder itself is not inside
}

// `size` is the size at the time of the check; a file that shrinks later is noticed while it is
// read.
struct OpenedFile {
  Fd fd;
  std::uint64_t size = 0;
};

// The file is opened first and the open descriptor is checked, so a link swapped in after a check by name
// cannot redirect the upload to a file outside the recordings folder.
expected<OpenedFile, CommandError> open_recording_file(const std::filesystem::path& folder, const std::string& path) {
  std::error_code ec;
  // canonical resolves links in the folder's own path, so that it can be compared with the
  // resolved path of the open file. It fails when the folder does not exist, and then no file can
  // be inside it.
  std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return unexpected(err("upload.bad_path", kBadPath));
  // O_NONBLOCK: opening a FIFO must not hang; it fails the regular-file check below.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // errno is kept at once, because the calls below may overwrite it.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG) return unexpected(err("upload.bad_path", kBadPath));
    // Other failures, such as a missing read permission, are told as I/O errors only if the name
    // resolves to a place inside the folder. Elsewhere the answer is the same as for a file that
    // does not exist.
    auto named = std::filesystem::canonical(path, ec);
    if (ec || !inside(root, named)) return unexpected(err("upload.bad_path", kBadPath));
    return unexpected(io_error_to_command_error(std::error_code(e, std::generic_category())));
  }
  // The descriptor gets its owner before the checks, so each early return below closes it.
  OpenedFile file{Fd(raw), 0};
  struct stat st {};
  if (::fstat(raw, &st) != 0) return unexpected(io_error_to_command_error(std::error_code(errno, std::generic_category())));
  // A directory can also be opened for reading, so a successful open does not yet mean a file with
  // content to send.
  if (!S_ISREG(st.st_mode)) return unexpected(err("upload.bad_path", kBadPath));
  // On Linux this link names the file the descriptor really refers to, with symbolic links
  // resolved, whatever the given path looked like.
  std::filesystem::path actual = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(raw), ec);
  if (ec || !inside(root, actual)) return unexpected(err("upload.bad_path", kBadPath));
  // Regular reads from here on; the descriptor was non-blocking only for the open.
  int flags = ::fcntl(raw, F_GETFL);
  if (flags >= 0) ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// The phrase is taken from the status code and not from the reply, since HTTP/2 replies carry
// none. A code outside the table, such as 299, gets the default text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue"; case 101: return "Switching Protocols"; case 102: return "Processing";
    case 200: return "OK"; case 201: return "Created"; case 202: return "Accepted";
    case 203: return "Non Authoritative Information"; case 204: return "No Content"; case 205: return "Reset Content";
    case 206: return "Partial Content"; case 207: return "Multi-Status"; case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices"; case 301: return "Moved Permanently"; case 302: return "Found";
    case 303: return "See Other"; case 304: return "Not Modified"; case 305: return "Use Proxy";
    case 307: return "Temporary Redirect"; case 308: return "Permanent Redirect";
    case 400: return "Bad Request"; case 401: return "Unauthorized"; case 402: return "Payment Required";
    case 403: return "Forbidden"; case 404: return "Not Found"; case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable"; case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout"; case 409: return "Conflict"; case 410: return "Gone";
    case 411: return "Length Required"; case 412: return "Precondition Failed"; case 413: return "Payload Too Large";
    case 414: return "URI Too Long"; case 415: return "Unsupported Media Type"; case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed"; case 418: return "I'm a teapot"; case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity"; case 423: return "Locked"; case 424: return "Failed Dependency";
    case 426: return "Upgrade Required"; case 428: return "Precondition Required"; case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large"; case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error"; case 501: return "Not Implemented"; case 502: return "Bad Gateway";
    case 503: return "Service Unavailable"; case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported"; case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage"; case 508: return "Loop Detected"; case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The transfer, on its own thread: streams the range and answers the reply or the failure.
expected<PutResult, CommandError> transfer(const PutRequest& req, int fd, const UploadEnv& env,
                                           const net::CancelToken& cancel) {
  // Takes `fd` without owning it: the caller must keep the file, `req` and `env` alive until this
  // returns, since the body callback uses them during perform.
  auto client = net::HttpClient::create(net::ClientOptions{env.user_agent(""), {}});
  if (!client) return unexpected(err("upload.client", client.error().message));

  net::Request request;
  request.method = "PUT";
  request.url = req.url;
  for (const auto& [name, value] : req.headers) {
    // The length is declared through the body source below, so the page's header, already checked
    // against it, is not sent a second time.
    if (iequals(name, "content-length")) continue;
    // The page's value goes through env.user_agent and is replaced by the result, under the name
    // the page used.
    if (iequals(name, "user-agent")) {
      request.headers.emplace_back(name, env.user_agent(value));
    } else {
      request.headers.emplace_back(name, value);
    }
  }
  // Only connecting and idling are limited here; the time for the whole transfer depends on the
  // length of the range.
  request.timeouts.connect = std::chrono::seconds(20);
  request.timeouts.idle = std::chrono::seconds(60);
  request.cancel = cancel;

  struct Progress {
    std::uint64_t pos = 0;   // bytes of the range read
    std::uint64_t sent = 0;  // bytes handed to the client
    std::chrono::steady_clock::time_point last;
  };
  auto progress = std::make_shared<Progress>();
  // Set 200 ms back, so the first chunk is reported at once.
  progress->last = env.clock->monotonic() - std::chrono::milliseconds(200);
  const std::uint64_t offset = req.offset;
  const std::uint64_t length = req.length;
  request.body = net::BodySource{
      length,
      [progress, fd, offset, length, &env, &req](char* buffer, std::size_t capacity) -> expected<std::size_t, std::string> {
        // Never reads past the range: with offset 4096, length 1000 and pos 900, at most 100 bytes
        // are read, starting at 4996.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({capacity, kUploadChunkBytes, length - progress->pos}));
        // The range has been read in full. Returning here keeps a read of zero bytes from being
        // taken below for a file that ended early.
        if (want == 0) return std::size_t{0};
        ssize_t got;
        // A read interrupted by a signal is no failure and is tried again.
        do {
          got = ::pread(fd, buffer, want, static_cast<off_t>(offset + progress->pos));
        } while (got < 0 && errno == EINTR);
        if (got < 0) return unexpected(std::error_code(errno, std::generic_category()).message());
        // The file became shorter after its size was checked. The announced length can no longer
        // be met, so the transfer fails instead of sending a short body.
        if (got == 0) return unexpected(std::string("file ended before the range"));
        progress->pos += static_cast<std::uint64_t>(got);
        progress->sent += static_cast<std::uint64_t>(got);
        auto now = env.clock->monotonic();
        // Events are at least 200 ms apart, except that reaching the full length is reported
        // without waiting for the interval.
        if (now - progress->last >= std::chrono::milliseconds(200) || progress->sent == length) {
          env.emit_progress(json::object({{"taskId", req.task_id}, {"sent", progress->sent}}));
          progress->last = now;
        }
        return static_cast<std::size_t>(got);
      },
      [progress] {
        // Lets the body be read again from the start of the range. pread takes its position from
        // `pos`, so the descriptor itself needs no rewinding.
        progress->pos = 0;
        return true;
      }};

  // 2xx: the body is not read. Otherwise enough of it for the 300 characters of the message.
  std::string error_body;
  net::ReplySink sink;
  sink.on_head = [](const net::ReplyHead& head) {
    // Stopping at the head of a success loses nothing, because the ETag is a header.
    return (head.status >= 200 && head.status < 300) ? net::SinkVerdict::stop() : net::SinkVerdict::go();
  };
  sink.on_data = [&error_body](const char* data, std::size_t n) {
    error_body.append(data, n);
    // A UTF-8 character takes at most 4 bytes, so 1200 bytes of valid text hold at least 300
    // characters.
    return error_body.size() >= 300 * 4 ? net::SinkVerdict::stop() : net::SinkVerdict::go();
  };
  auto reply = (*client)->perform(request, &sink);
  if (!reply) {
    // A cancelled transfer has its own code, so the page can tell it from a network failure.
    if (reply.error().kind == net::HttpErrorKind::Cancelled) return unexpected(err("upload.cancelled", kCancelled));
    return unexpected(err("upload.network", reply.error().message));
  }
  PutResult result{etag_of(net::find_header(reply->headers, "ETag"))};
  if (reply->status >= 200 && reply->status < 300) return result;
  std::string message = object_storage_message(reply->status, error_body);
  // 403 is set apart by its own code; every other status outside 2xx, redirects included, becomes
  // upload.http.
  return unexpected(err(reply->status == 403 ? "upload.forbidden" : "upload.http", message));
}

}  // namespace

// Gives the header unchanged, with any quotes it has. A value with bytes other than tab and
// printable ASCII counts as absent, and the upload still succeeds.
std::optional<std::string> etag_of(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return header;
}

std::string object_storage_message(int status, std::string_view body) {
  // The body may have been cut in the middle of a character or not be UTF-8 at all, so it is made
  // valid before its characters are counted. A 403 gives "对象存储返回 403 Forbidden:" followed by the
  // excerpt.
  std::string excerpt = text::lossy_utf8(body);
  excerpt = std::string(text::truncate_chars(excerpt, 300));
  return "对象存储返回 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + ":" + excerpt;
}

// GCC 12 pairs asio's frame allocation (aligned_alloc) with its sized delete through inlining and warns
// wrongly; asio frees that memory with the matching function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<expected<PutResult, CommandError>> upload_put_with(UploadPutState& state, PutRequest req,
                                                                   UploadEnv env) {
  if (req.url.size() < 8 || req.url.compare(0, 8, "https://") != 0) co_return unexpected(err("upload.bad_url", kBadUrl));
  if (!content_length_agrees(req)) co_return unexpected(err("upload.length_mismatch", kLengthMismatch));
  auto folder = env.recordings_dir();
  if (!folder) co_return unexpected(std::move(folder.error()));

  // The job holds copies of the folder and the path, so it does not depend on this coroutine's
  // variables.
  auto open_job = [folder = *folder, path = req.path] { return open_recording_file(folder, path); };
  auto opened = co_await run_blocking(*env.runtime, std::move(open_job));
  if (!opened && opened.error().code == "join") {
    // A blocking task that cannot be joined is answered as an I/O failure.
    co_return unexpected(CommandError::make("io", "background task failed"));
  }
  if (!opened) co_return unexpected(std::move(opened.error()));
  // A std::function must be copyable and Fd can only be moved, so the job below shares the file
  // through a pointer.
  auto file = std::make_shared<OpenedFile>(std::move(*opened));

  std::uint64_t end = 0;
  // The range may end exactly at the end of the file: with size 1000 and offset 400, length 600
  // passes and 601 does not. Without the overflow check, an offset of 2^64-1 with length 2 would
  // wrap to an end of 1 and pass.
  if (req.length == 0 || __builtin_add_overflow(req.offset, req.length, &end) || end > file->size) {
    co_return unexpected(err("upload.bad_range", kBadRange));
  }

  net::CancelToken cancel;
  {
    // Registered before the thread starts, so a cancel that comes in between already fires the
    // token that the transfer will use. A second upload under the same ID takes over the entry.
    std::lock_guard lock(state.mutex);
    state.running.insert_or_assign(req.task_id, cancel);
  }
  // Ending the process ends the transfer too.
  std::uint64_t link = state.transfers.stopping().on_fire([cancel] { cancel.fire(); });

  // Request and environment are shared with the job, because transfer holds them by reference on
  // another thread.
  auto shared_req = std::make_shared<PutRequest>(std::move(req));
  auto shared_env = std::make_shared<UploadEnv>(std::move(env));
  std::function<expected<PutResult, CommandError>()> job = [shared_req, shared_env, file, cancel] {
    return transfer(*shared_req, file->fd.get(), *shared_env, cancel);
  };
  std::string thread_name = "upload-put";
  auto running = state.transfers.run<expected<PutResult, CommandError>>(std::move(thread_name), std::move(job));
  auto result = co_await std::move(running);
  // The stopping token outlives this upload, so the callback is taken off; otherwise one would
  // stay behind for each finished transfer.
  state.transfers.stopping().detach(link);

  {
    std::lock_guard lock(state.mutex);
    // A newer transfer under the same id keeps its entry, so it can still be cancelled.
    auto it = state.running.find(shared_req->task_id);
    // If upload A of task "t" is replaced by B, A finds B's token here at its end and leaves it.
    // After a cancel the entry is already gone.
    if (it != state.running.end() && it->second.same_as(cancel)) state.running.erase(it);
  }
  co_return result;
}
#pragma GCC diagnostic pop

// Fills the environment with the application's real services and leaves the work to
// upload_put_with. `app` and `state` are held by reference, so both must outlive the upload.
asio::awaitable<expected<PutResult, CommandError>> upload_put(AppHandle& app, UploadPutState& state, PutRequest req) {
  UploadEnv env;
  env.runtime = &app.runtime();
  env.recordings_dir = [&app] { return recordings_dir(app); };
  env.emit_progress = [&app](const json::Value& payload) { app.emit("upload://put-progress", payload); };
  env.user_agent = &build_user_agent;
  env.clock = system_clock().get();
  auto task = upload_put_with(state, std::move(req), std::move(env));
  co_return co_await std::move(task);
}

void upload_put_cancel(UploadPutState& state, const std::string& task_id) {
  std::lock_guard lock(state.mutex);
  auto it = state.running.find(task_id);
  // An unknown or already finished task is no error; the command then does nothing.
  if (it == state.running.end()) return;
  // Only signals the transfer and does not wait for it; the pending upload_put call gives the
  // upload.cancelled answer. With the entry removed, a second cancel finds nothing.
  it->second.fire();
  state.running.erase(it);
}

}  // namespace mavren::app
