/*
 * Downloads an xz-packed executable from a list of addresses and puts it in place once it has
 * proved itself. install_ffmpeg runs one Attempt per address: the HTTP client pushes the reply
 * head into on_head and the body into on_data, drain decodes it through the digest into a
 * temporary file, and finish judges the result. A CancelWatch thread runs beside the transfer and
 * shares the caller's cancel flag with the decoder loop. An Attempt must be opened before the
 * transfer and finished after it, and the test run and rename follow the loop over the addresses.
 */
#include "media/installer.h"

#include <lzma.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "media/locator.h"
#include "net/http.h"

namespace mavren::media {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "mavren_media::download";
// Size of the decoder's output buffer, and so the most output produced between two looks at the
// cancel flag.
constexpr std::size_t kOutChunk = 64 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// Removes the temporary folder however the install ends.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, which is ignored, instead of
    // throwing out of a destructor.
    fs::remove_all(dir, ec);
  }
};

// Fires `token` as soon as `flag` is set, so a cancel also ends a transfer that is waiting for data.
class CancelWatch {
 public:
  CancelWatch(std::shared_ptr<std::atomic<bool>> flag, net::CancelToken token)
      : thread_([this, flag = std::move(flag), token = std::move(token)] {
          std::unique_lock lock(mutex_);
          // done_ is tested with the mutex held, and wait_for releases it only while sleeping, so
          // the destructor's notify cannot slip in between test and wait. If the destructor gets
          // the lock first, the loop body never runs.
          while (!done_) {
            if (flag->load()) {
              token.fire();
              return;
            }
            // The flag is a plain atomic that wakes nobody when set, so it is polled: a cancel is
            // noticed about 50 ms later at most, while notify_all ends the sleep early on
            // destruction.
            wake_.wait_for(lock, std::chrono::milliseconds(50));
          }
        }) {}
  ~CancelWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    // Must come after the lock above is released, since the thread needs the mutex to leave
    // wait_for. Destroying a joinable std::thread would terminate the program.
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  // Declared last on purpose of order: members are initialised in declaration order, and the
  // thread uses mutex_, wake_ and done_ from its first moment.
  std::thread thread_;
};

// One attempt's streaming state: compressed bytes in, decompressed bytes through the digest into the file.
class Attempt {
 public:
  // Keeps references to the entry, the callback and the flag, so all three must outlive the
  // attempt.
  Attempt(const Entry& entry, unsigned source, const ProgressFn& on_progress, const std::atomic<bool>& cancel)
      : entry_(entry), source_(source), on_progress_(on_progress), cancel_(cancel) {}
  ~Attempt() {
    // Valid even when open() was not called or failed, because xz_ starts as LZMA_STREAM_INIT.
    lzma_end(&xz_);
    if (sha_) EVP_MD_CTX_free(sha_);
  }

  // Failure: the attempt's error (set before the sink stops the transfer).
  std::optional<MediaError> error;
  bool cancelled = false;

  expected<void, MediaError> open(const fs::path& file) {
    // With flags of 0 the decoder stops after one xz stream instead of expecting concatenated
    // ones. Exceeding the memory limit shows up later, as LZMA_MEMLIMIT_ERROR in drain.
    if (lzma_stream_decoder(&xz_, kXzMemoryLimit, 0) != LZMA_OK) return unexpected(MediaError::download("xz decoder"));
    sha_ = EVP_MD_CTX_new();
    if (!sha_ || EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr) != 1) return unexpected(MediaError::download("sha256"));
    // Truncation drops whatever an earlier address left in the same temporary file.
    out_.open(file, std::ios::binary | std::ios::trunc);
    if (!out_) return unexpected(MediaError::from_io(std::error_code(errno ? errno : EIO, std::generic_category())));
    file_ = file;
    return {};
  }

  net::SinkVerdict on_head(const net::ReplyHead& head) {
    // Refused before the first report, so an address that answers 404 produces no progress at all.
    if (head.status < 200 || head.status > 299) {
      std::string text = "服务器返回 " + std::to_string(head.status);
      std::string_view reason = reason_phrase(head.status);
      if (!reason.empty()) text += " " + std::string(reason);
      return fail(MediaError::download(std::move(text)));
    }
    total_ = head.content_length().value_or(entry_.download_size);
    last_report_ = std::chrono::steady_clock::now();
    report(false);
    return net::SinkVerdict::go();
  }

  net::SinkVerdict on_data(const char* data, std::size_t size) {
    downloaded_ += size;
    // Such bytes still count in downloaded_, which therefore follows the body received and not the
    // part decoded.
    if (ended_) return net::SinkVerdict::go();  // bytes after the single xz stream are not decoded
    xz_.next_in = reinterpret_cast<const std::uint8_t*>(data);
    xz_.avail_in = size;
    return drain(LZMA_RUN);
  }

  // The body has ended: flush the decoder and run the size and digest checks.
  expected<void, MediaError> finish() {
    if (!ended_) {
      xz_.next_in = nullptr;
      xz_.avail_in = 0;
      // A drain that does not continue has gone through fail(), so error holds a value here.
      if (drain(LZMA_FINISH).action != net::SinkVerdict::Action::Continue) return unexpected(*error);
      if (!ended_) return unexpected(MediaError::download("premature eof"));
    }
    out_.flush();
    if (!out_) return unexpected(MediaError::from_io(std::error_code(EIO, std::generic_category())));
    // Closed before the caller test-runs the file: Linux refuses to execute a file that is still
    // open for writing.
    out_.close();
    // Reports in drain are throttled, so this one brings the count up to the final number before
    // the verifying report.
    report(false);
    report(true);
    // Catches output that is too short; output that is too long has already been stopped in drain.
    if (written_ != entry_.binary_size) return unexpected(MediaError::checksum_mismatch());
    std::array<unsigned char, 32> digest{};
    unsigned length = 0;
    if (EVP_DigestFinal_ex(sha_, digest.data(), &length) != 1 || length != digest.size()) {
      return unexpected(MediaError::checksum_mismatch());
    }
    std::string expected_hex = entry_.binary_sha256;
    // hex_digest writes lower case, so a manifest digest in upper case is folded first. Only ASCII
    // letters change, whatever the locale.
    for (char& c : expected_hex) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (hex_digest(digest) != expected_hex) return unexpected(MediaError::checksum_mismatch());
    return {};
  }

 private:
  // Stores the full error before stopping the transfer, because the verdict carries just its text
  // and install_ffmpeg needs the kind.
  net::SinkVerdict fail(MediaError e) {
    error = std::move(e);
    return net::SinkVerdict::fail(error->display());
  }

  void report(bool verifying) {
    if (on_progress_) on_progress_(DownloadProgress{total_, downloaded_, source_, verifying});
  }

  // Feeds the pending input through the decoder in rounds of up to 64 KiB of output. With LZMA_RUN
  // it returns when the input is used up; with LZMA_FINISH it goes on until the stream ends or an
  // error comes up.
  net::SinkVerdict drain(lzma_action action) {
    std::uint8_t buffer[kOutChunk];
    for (;;) {
      if (cancel_.load()) {
        cancelled = true;
        return fail(MediaError::cancelled());
      }
      xz_.next_out = buffer;
      xz_.avail_out = sizeof buffer;
      lzma_ret ret = lzma_code(&xz_, action);
      std::size_t produced = sizeof buffer - xz_.avail_out;
      if (produced > 0) {
        written_ += produced;
        // Cut off as soon as the stream passes the expected size.
        if (written_ > entry_.binary_size) return fail(MediaError::checksum_mismatch());
        EVP_DigestUpdate(sha_, buffer, produced);
        out_.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(produced));
        if (!out_) return fail(MediaError::from_io(std::error_code(errno ? errno : EIO, std::generic_category())));
        auto now = std::chrono::steady_clock::now();
        if (now - last_report_ >= kProgressEvery) {
          report(false);
          last_report_ = now;
        }
      }
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        return net::SinkVerdict::go();
      }
      if (ret == LZMA_MEMLIMIT_ERROR) return fail(MediaError::download("xz stream needs more memory than allowed"));
      // liblzma answers LZMA_OK to a first call without progress and LZMA_BUF_ERROR to the next,
      // so a truncated stream takes one more round under LZMA_FINISH before it lands here.
      if (ret == LZMA_BUF_ERROR) {
        // No progress possible: more input is needed, and at the end there is none.
        if (action == LZMA_FINISH) return fail(MediaError::download("premature eof"));
        return net::SinkVerdict::go();
      }
      if (ret != LZMA_OK) return fail(MediaError::download("corrupt xz stream"));
      // A full output buffer may leave more output pending; otherwise the input is used up.
      if (xz_.avail_out != 0 && action == LZMA_RUN) return net::SinkVerdict::go();
    }
  }

  const Entry& entry_;
  unsigned source_;
  const ProgressFn& on_progress_;
  const std::atomic<bool>& cancel_;
  lzma_stream xz_ = LZMA_STREAM_INIT;
  EVP_MD_CTX* sha_ = nullptr;
  std::ofstream out_;
  fs::path file_;
  std::optional<std::uint64_t> total_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t written_ = 0;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace

// The views point at string literals and stay valid. For an unlisted code such as 599 the result
// is empty, and on_head then shows the bare number.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return {};
  }
}

std::string hex_digest(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: 0xAB gives index 10, 'a', then index 11, 'b'. The 32 bytes make 64
    // characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> read_origin(const fs::path& tools, std::string_view version) {
  // Takes the folder from installed_ffmpeg_path, the same place install_ffmpeg writes to, so the
  // two cannot drift apart.
  std::ifstream in(installed_ffmpeg_path(tools, version).parent_path() / "origin", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

expected<InstalledFfmpeg, MediaError> install_ffmpeg(const Entry& entry, const std::vector<std::string>& urls,
                                                     const fs::path& tools, const ProgressFn& on_progress,
                                                     std::shared_ptr<std::atomic<bool>> cancel,
                                                     std::string_view user_agent) {
  // A null flag is replaced by one that stays false, so the code below can dereference it freely.
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  const fs::path installed = installed_ffmpeg_path(tools, entry.version);
  std::error_code ec;
  // Existence is not enough: the file must also answer -version, otherwise it is installed again.
  if (fs::exists(installed, ec) && ffmpeg_version_line(installed)) {
    return InstalledFfmpeg{installed, read_origin(tools, entry.version)};
  }
  const fs::path folder = installed.parent_path();
  if (folder.empty()) return unexpected(MediaError::install("无效的安装路径"));
  fs::create_directories(folder, ec);
  if (ec) return unexpected(MediaError::from_io(ec));

  // Lies under the same ffmpeg folder as the target, which keeps the final rename within one
  // directory tree.
  const fs::path temp = tools / "ffmpeg" / (".tmp-" + entry.version);
  // Clears what an interrupted run left behind. Its error is overwritten by create_directories,
  // whose result decides.
  fs::remove_all(temp, ec);
  fs::create_directories(temp, ec);
  if (ec) return unexpected(MediaError::from_io(ec));
  RemoveOnExit cleanup{temp};
  const fs::path temp_exe = temp / installed.filename();

  // What the caller gets when urls is empty; otherwise each failure replaces it and the last one
  // is returned.
  MediaError last = MediaError::download("没有可用的下载地址");
  std::optional<std::string> origin;
  for (unsigned i = 0; i < urls.size(); ++i) {
    if (cancel->load()) return unexpected(MediaError::cancelled());
    // Decoder, digest and counters start afresh for each address, as nothing is resumed from the
    // one before.
    Attempt attempt(entry, i, on_progress, *cancel);
    auto outcome = [&]() -> expected<void, MediaError> {
      auto client = net::HttpClient::create(net::ClientOptions{std::string(user_agent), {}});
      if (!client) return unexpected(MediaError::download(client.error().message));
      if (auto opened = attempt.open(temp_exe); !opened) return opened;
      net::Request request;
      request.url = urls[i];
      request.headers = {{"User-Agent", std::string(user_agent)}};
      request.timeouts.connect = std::chrono::seconds(15);
      request.timeouts.idle = std::chrono::seconds(30);
      request.https_redirects_only = true;
      net::ReplySink sink{[&](const net::ReplyHead& head) { return attempt.on_head(head); },
                          [&](const char* data, std::size_t size) { return attempt.on_data(data, size); }};
      expected<net::Reply, net::HttpError> reply;
      {
        // The inner block joins the watcher as soon as perform returns, before the reply is
        // examined.
        CancelWatch watch(cancel, request.cancel);
        reply = (*client)->perform(request, &sink);
      }
      // Looked at before the reply: when the sink stopped the transfer, this is the precise cause,
      // such as a checksum mismatch.
      if (attempt.error) return unexpected(*attempt.error);
      if (!reply) {
        if (reply.error().kind == net::HttpErrorKind::Cancelled) return unexpected(MediaError::cancelled());
        return unexpected(MediaError::download(reply.error().message));
      }
      return attempt.finish();
    }();
    if (outcome) {
      origin = urls[i];
      break;
    }
    // A cancel ends the whole install, while other failures move on to the next address.
    if (outcome.error().kind == MediaErrorKind::Cancelled) return unexpected(outcome.error());
    logger(kLogTarget)->warn("ffmpeg 下载源 {} 失败,尝试下一个: {}", urls[i], outcome.error().display());
    last = outcome.error();
  }
  if (!origin) return unexpected(last);

  // A file created through ofstream has no execute permission, so the test run below depends on
  // this.
  fs::permissions(temp_exe, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return unexpected(MediaError::from_io(ec));
  // A file that passed the digest but does not run ends the install without trying further
  // addresses, and the earlier executable stays untouched.
  if (!ffmpeg_version_line(temp_exe)) return unexpected(MediaError::install("下载的 ffmpeg 无法运行"));
  // rename() replaces the earlier executable in one step: the folder never lacks a working one.
  fs::rename(temp_exe, installed, ec);
  if (ec) return unexpected(MediaError::from_io(ec));
  {
    // Written after the rename, so it names an address whose download has passed the checks and is
    // in place.
    std::ofstream out(folder / "origin", std::ios::binary | std::ios::trunc);
    out << *origin;
  }
  return InstalledFfmpeg{installed, origin};
}

}  // namespace mavren::media
