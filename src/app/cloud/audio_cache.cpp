/*
 * Serves cloud audio from a per-user folder, with one row per file in that user's store as the
 * index. A fetch checks its arguments, claims the id in `state.downloading`, runs the blocking
 * transfer on a thread of `state.downloads` and then gives the id back; a second fetch of a
 * claimed id polls and relies on the row left behind. The transfer goes to a `.part` file, which
 * is renamed, then recorded, and only then are old rows evicted. Files and rows change in separate
 * steps, so the code expects to meet either one without the other.
 */
#include "app/cloud/audio_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/offline/offline_state.h"
#include "common/fresh_file.h"
#include "common/log.h"
#include "common/text.h"
#include "net/http.h"
#include "store/store_error.h"

namespace mavren::json {
Value Codec<app::AudioCacheStatus>::write(const app::AudioCacheStatus& s) {
  return object({{"totalBytes", s.total_bytes}, {"limitBytes", s.limit_bytes}});
}
}  // namespace mavren::json

namespace mavren::app {
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::audio_cache";
constexpr std::string_view kTooBig = "文件超过缓存上限";

CommandError err(std::string_view code, std::string_view message) {
  return CommandError::make(std::string(code), std::string(message));
}

CommandError download_failed(std::string message) {
  return CommandError::make("audio_cache.download_failed", std::move(message));
}

// The clock is optional: an empty std::function would throw when called, so the system clock
// stands in for it.
std::int64_t now_of(const AudioCacheEnv& env) { return env.now_secs ? env.now_secs() : unix_now_secs(); }

// symlink_status does not follow links, so a dangling link counts as present. A path that cannot
// be examined counts as absent.
bool something_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::string io_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes all of `size` bytes; a write that takes none is a failure.
std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // An interrupted write took no bytes, so the same range is tried again; a short write instead
    // moves `data` on and loops for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_text(errno);
    if (n == 0) return std::string("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Steps 5 to 21 of a download, on its own thread: a failure text, or nothing.
std::optional<std::string> download(const std::string& id, const std::string& url, const AudioCacheSession& session,
                                    const AudioCacheEnv& env, const net::CancelToken& stopping) {
  // Read once, so the declared length, the running count and the eviction below all use the same
  // figure even if the setting changes meanwhile.
  const std::uint64_t budget = load_audio_cache_limit(*env.global);
  const std::filesystem::path file = audio_cache_path(session.user_dir, id);

  // A cached copy needs both file and row. The touch looks for the row and marks it as used; a
  // file without a row falls through, is downloaded again and replaced by the rename.
  if (something_at(file)) {
    auto touched = session.store->audio_cache_touch(id, now_of(env));
    if (!touched) return touched.error().display();
    if (*touched) return std::nullopt;
  }

  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec.message();

  auto client = net::HttpClient::create(net::ClientOptions{env.user_agent(""), {}});
  if (!client) return client.error().message;

  // Appended to the whole name, so id "abc" gives "abc.mp3.part". It lies in the same folder as
  // the final file, which keeps the rename within one file system.
  std::filesystem::path partial = file;
  partial += ".part";
  // Stays -1 until a reply head is accepted. The code after the transfer uses that to tell whether
  // there is a partial file of its own to close and delete.
  int fd = -1;
  struct stat written {};  // the partial file this download made
  std::uint64_t total = 0;
  std::optional<std::string> write_failure;

  net::ReplySink sink;
  sink.on_head = [&](const net::ReplyHead& head) -> net::SinkVerdict {
    if (head.status < 200 || head.status > 299) return net::SinkVerdict::fail("HTTP " + std::to_string(head.status));
    std::string type = net::find_header(head.headers, "Content-Type").value_or("");
    // One byte outside tab and printable ASCII empties the whole value. It is then handled like a
    // missing header, which is not refused, and such bytes stay out of the failure text.
    for (unsigned char c : type) {
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
        type.clear();
        break;
      }
    }
    type = text::ascii_lower(type);
    // rfind at position 0 is a prefix test, so parameters such as "; charset=utf-8" do not matter.
    if (type.rfind("application/json", 0) == 0 || type.rfind("text/", 0) == 0) {
      return net::SinkVerdict::fail("响应不是音频(" + type + ")");
    }
    // Refuses an oversized reply before a file is made. A chunked reply declares no length and is
    // caught by the count in on_data; a length equal to the budget passes.
    auto declared = head.content_length();
    if (declared && *declared > budget) return net::SinkVerdict::fail(std::string(kTooBig));
    // Made fresh, never opened through whatever lies at the name: a planted link must not be written through.
    fd = create_fresh_file(partial, 0644, written);
    if (fd < 0) return net::SinkVerdict::fail(io_text(errno));
    return net::SinkVerdict::go();
  };
  sink.on_data = [&](const char* data, std::size_t n) -> net::SinkVerdict {
    // Counted before writing, so the piece that crosses the budget never reaches the disk: with a
    // budget of 1000 and pieces of 300, the fourth makes 1200 and fails with 900 written. On
    // success the total is the size stored in the row.
    total += n;
    if (total > budget) return net::SinkVerdict::fail(std::string(kTooBig));
    if (auto failure = write_all(fd, data, n)) {
      write_failure = *failure;
      return net::SinkVerdict::fail(*failure);
    }
    return net::SinkVerdict::go();
  };

  net::Request request;
  request.url = url;
  request.timeouts.connect = env.connect_timeout;
  request.timeouts.idle = env.idle_timeout;
  request.cancel = stopping;
  auto reply = (*client)->perform(request, &sink);

  std::optional<std::string> failure;
  if (!reply) failure = reply.error().message;
  if (fd >= 0) {
    // Some file systems report a failed write only at close. That error counts only when the
    // transfer itself succeeded, so the first cause is the one reported.
    if (::close(fd) != 0 && !failure) failure = io_text(errno);
  }
  if (failure) {
    if (fd >= 0) std::filesystem::remove(partial, ec);
    return failure;
  }

  // Compares what now lies at the name with the file recorded in `written` at creation. On a
  // mismatch the download fails and leaves that entry where it is.
  if (fd < 0 || !is_same_regular_file(partial, written)) return std::string("缓存的临时文件已被替换");
  // The rename comes before the row, so a row is never stored for a half-written file. If the
  // store then fails, a file without a row remains, which the next fetch replaces.
  std::filesystem::rename(partial, file, ec);
  if (ec) return ec.message();
  auto put = session.store->audio_cache_put(id, text::lossy_utf8(file.string()), static_cast<std::int64_t>(total),
                                            now_of(env));
  if (!put) return put.error().display();
  auto evicted = session.store->audio_cache_evict(budget, std::string_view(id));
  if (!evicted) return evicted.error().display();
  remove_evicted_files(*evicted, file.parent_path());
  return std::nullopt;
}

}  // namespace

// The session carries a shared pointer to the store, so a running download keeps its store alive
// even if the workspace is closed meanwhile.
AudioCacheSessionFn audio_cache_session_of(std::shared_ptr<const OfflineState> offline) {
  return [offline]() -> expected<AudioCacheSession, CommandError> {
    auto session = offline->current();
    if (!session) return unexpected(std::move(session.error()));
    return AudioCacheSession{(*session)->dir, (*session)->store};
  };
}

// The id becomes a file name, so the absence of dots and slashes keeps it inside the audio folder.
// The longest id with ".mp3.part" is 128 + 9 = 137 bytes, below the usual limit of 255. Bytes of
// non-ASCII UTF-8 fall outside every range and are refused.
expected<void, CommandError> validate_file_id(std::string_view id) {
  auto bad = [] { return unexpected(err("audio_cache.bad_id", "文件 ID 含非法字符")); };
  if (id.empty() || id.size() > 128) return bad();
  for (unsigned char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return bad();
  }
  return {};
}

std::filesystem::path audio_cache_path(const std::filesystem::path& user_dir, std::string_view id) {
  return user_dir / "audio" / (std::string(id) + ".mp3");
}

// A store error, an unusable value and an absent one all give the default. The 64 MiB minimum is
// not applied here, so a smaller stored number is returned as it is.
std::uint64_t load_audio_cache_limit(store::Store& global) {
  auto value = global.get_setting<std::uint64_t>(kAudioCacheLimitKey);
  if (!value || !*value) return kDefaultAudioCacheLimit;
  return **value;
}

void remove_evicted_files(const std::vector<store::AudioCacheEntry>& rows, const std::filesystem::path& audio_dir) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(audio_dir, ec);
  if (ec) return;
  for (const auto& row : rows) {
    std::filesystem::path path(row.path);
    if (!path.is_absolute() || !path.has_filename()) continue;
    // The folder part resolved, the name as it stands: a row's file is removed (a link itself, never its
    // target), and only when it lies directly in the user's audio folder.
    std::filesystem::path parent = std::filesystem::weakly_canonical(path.parent_path(), ec);
    // For "/u/audio/../x.mp3" the parent resolves to "/u", which differs from the folder, so the
    // file is skipped.
    if (ec || parent != folder) continue;
    std::string name = path.filename().string();
    // A path ending in "audio/.." has the right parent but names a directory, so the comparison
    // above does not stop it.
    if (name == "." || name == "..") continue;
    std::filesystem::remove(parent / name, ec);
  }
}

std::int64_t unix_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The id, address and environment are taken by value because they must live across suspensions.
// `state` is a reference and has to outlive the task.
asio::awaitable<expected<void, CommandError>> download_to_audio_cache(std::string file_id, std::string url,
                                                                      AudioCacheState& state, AudioCacheEnv env) {
  if (auto ok = validate_file_id(file_id); !ok) co_return unexpected(ok.error());
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    co_return unexpected(err("audio_cache.bad_url", "音频地址必须是 http(s)"));
  }
  auto session = env.session();
  if (!session) co_return unexpected(session.error());

  bool registered;
  {
    // Looking for the id and claiming it happen under one lock, so of several concurrent fetches
    // exactly one gets true and downloads.
    std::lock_guard lock(state.mutex);
    registered = state.downloading.insert(file_id).second;
  }
  if (!registered) {
    // Another fetch of this id downloads: wait for it to end, then see whether it left a row.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // With the defaults this waits at most 3000 × 200 ms, ten minutes. The lock is taken after
    // each wait and dropped at the end of the pass, so it is not held across a suspension.
    for (int i = 0; i < env.max_polls; ++i) {
      timer.expires_after(env.poll_interval);
      co_await timer.async_wait(asio::use_awaitable);
      std::lock_guard lock(state.mutex);
      if (!state.downloading.count(file_id)) break;
    }
    // The row decides the outcome, even when the polls ran out. The other fetch's failure text is
    // not passed on, hence the general message.
    auto touched = session->store->audio_cache_touch(file_id, now_of(env));
    if (!touched) co_return unexpected(store::store_error_to_command_error(touched.error()));
    if (!*touched) co_return unexpected(download_failed("音频下载失败"));
    co_return expected<void, CommandError>{};
  }

  // `url`, `session` and `env` are moved from here on; `file_id` is copied because releasing the
  // id and the log line still need it.
  auto shared = std::make_shared<std::tuple<std::string, std::string, AudioCacheSession, AudioCacheEnv>>(
      file_id, std::move(url), std::move(*session), std::move(env));
  net::CancelToken stopping = state.downloads.stopping();
  std::function<std::optional<std::string>()> job = [shared, stopping] {
    // Exceptions become a failure text. One that came out of the co_await below would skip the
    // erase and leave the id claimed.
    try {
      auto& [id, address, sess, environment] = *shared;
      return download(id, address, sess, environment, stopping);
    } catch (const std::exception& e) {
      return std::optional<std::string>(e.what());
    }
  };
  std::string thread_name = "audio-cache";
  auto running = state.downloads.run<std::optional<std::string>>(std::move(thread_name), std::move(job));
  auto failure = co_await std::move(running);
  {
    // Released on success and failure alike, and after the row is stored, so a waiter that sees
    // the id gone also finds the row of a successful download.
    std::lock_guard lock(state.mutex);
    state.downloading.erase(file_id);
  }
  if (failure) {
    logger(kLogTarget)->warn("缓存云端音频 {} 失败:{}", file_id, *failure);
    co_return unexpected(download_failed(*failure));
  }
  co_return expected<void, CommandError>{};
}

// A hit counts as a use, since the touch refreshes the access time. A row whose file has vanished
// is deleted and answered as a miss, which also takes its bytes out of the total.
expected<std::optional<std::string>, CommandError> audio_cache_lookup(const std::string& file_id,
                                                                      const AudioCacheEnv& env) {
  if (auto ok = validate_file_id(file_id); !ok) return unexpected(ok.error());
  auto session = env.session();
  if (!session) return unexpected(session.error());
  auto touched = session->store->audio_cache_touch(file_id, now_of(env));
  if (!touched) return unexpected(store::store_error_to_command_error(touched.error()));
  if (!*touched) return std::optional<std::string>();
  if (something_at(std::filesystem::path((*touched)->path))) return std::optional<std::string>((*touched)->path);
  auto removed = session->store->audio_cache_delete(file_id);
  if (!removed) return unexpected(store::store_error_to_command_error(removed.error()));
  return std::optional<std::string>();
}

expected<AudioCacheStatus, CommandError> audio_cache_status(const AudioCacheEnv& env) {
  auto session = env.session();
  if (!session) return unexpected(session.error());
  std::uint64_t limit = load_audio_cache_limit(*env.global);
  auto total = session->store->audio_cache_total();
  if (!total) return unexpected(store::store_error_to_command_error(total.error()));
  // A negative total is raised to 0 first, because -1 cast to unsigned would read as
  // 18446744073709551615.
  return AudioCacheStatus{static_cast<std::uint64_t>(std::max<std::int64_t>(*total, 0)), limit};
}

namespace {
expected<void, CommandError> evict_to(const AudioCacheSession& session, std::uint64_t budget) {
  auto evicted = session.store->audio_cache_evict(budget, std::nullopt);
  if (!evicted) return unexpected(store::store_error_to_command_error(evicted.error()));
  remove_evicted_files(*evicted, session.user_dir / "audio");
  return {};
}
}  // namespace

expected<void, CommandError> audio_cache_set_limit(std::uint64_t limit, const AudioCacheEnv& env) {
  if (limit < kMinAudioCacheLimit) return unexpected(err("audio_cache.limit_too_small", "缓存上限不能小于 64MB"));
  // Stored before the session is asked for, so the new limit stays in force even when nobody is
  // signed in and the call returns an error.
  auto stored = env.global->set_setting<std::uint64_t>(kAudioCacheLimitKey, limit);
  if (!stored) return unexpected(store::store_error_to_command_error(stored.error()));
  auto session = env.session();
  if (!session) return unexpected(session.error());
  return evict_to(*session, limit);
}

// Works from rows alone: a file the store has no row for, such as a leftover `.part`, stays in the
// folder.
expected<void, CommandError> audio_cache_clear(const AudioCacheEnv& env) {
  auto session = env.session();
  if (!session) return unexpected(session.error());
  return evict_to(*session, 0);
}

}  // namespace mavren::app
