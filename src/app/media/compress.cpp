#include "app/media/compress.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "app/frame/session_source.h"
#include "app/media/find_ffmpeg.h"
#include "common/log.h"
#include "common/text.h"
#include "media/decoder.h"
#include "media/ffmpeg_runner.h"
#include "media/progress_throttle.h"
#include "store/store.h"
#include "store/store_error.h"

namespace mavren::app {
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::media_commands";
constexpr std::size_t kMaxNameChars = 120;

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// How often a wait for another conversion of the same recording looks at its cancel flag.
constexpr std::chrono::milliseconds kSlotPoll{50};

// The recordings whose conversion runs now, process-wide. A second conversion of the same recording waits for
// the first and then looks again, so it reuses what the first made instead of writing the same file. The
// first may hang (an external program), so a wait gives up when its cancel flag is set or the jobs stop.
class ConversionsAtWork {
 public:
  bool enter(const std::string& id, const std::atomic<bool>& cancel) {
    std::unique_lock lock(mutex_);
    while (ids_.contains(id)) {
      if (cancel.load() || media::ffmpeg_jobs_stopped()) return false;
      left_.wait_for(lock, kSlotPoll);
    }
    ids_.insert(id);
    return true;
  }
  void leave(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      ids_.erase(id);
    }
    left_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards ids_
  std::condition_variable left_;
  std::set<std::string> ids_;
};

ConversionsAtWork& conversions() {
  static ConversionsAtWork at_work;
  return at_work;
}

// The turn of one recording's conversion, held for its scope; not held when its wait was cancelled.
class ConversionSlot {
 public:
  ConversionSlot(std::string id, const std::atomic<bool>& cancel)
      : id_(std::move(id)), held_(conversions().enter(id_, cancel)) {}
  ~ConversionSlot() {
    if (held_) conversions().leave(id_);
  }
  ConversionSlot(const ConversionSlot&) = delete;
  ConversionSlot& operator=(const ConversionSlot&) = delete;

  bool held() const { return held_; }

 private:
  std::string id_;
  bool held_;
};

CommandError cancelled_error() { return media::media_error_to_command_error(media::MediaError::cancelled()); }

// Whether `path` lies inside `folder`, component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool is_wav(const std::filesystem::path& path) { return text::ascii_lower(path.extension().native()) == ".wav"; }

void log_failure(bool sweep, const std::string& id, const CommandError& error) {
  if (sweep) {
    logger(kLogTarget)->warn("补转录音 {} 失败:{}", id, error.message);
  } else {
    logger(kLogTarget)->warn("录音 {} 转码 mp3 失败:{}", id, error.message);
  }
}

// Whether the row's mixed file is one that a conversion would take: present, not yet "upload.mp3". Asks
// the disk only, never ffmpeg.
bool has_work(const store::Recording& recording) {
  if (!recording.mixed_path) return false;
  const std::filesystem::path mixed = *recording.mixed_path;
  std::error_code error;
  return mixed.filename() != kUploadFileName && std::filesystem::exists(mixed, error) && !error;
}

using Locate = std::function<expected<std::optional<media::FfmpegInfo>, CommandError>()>;

expected<bool, CommandError> compress_with(store::Store& store, const std::string& recording_id,
                                           const Locate& locate) {
  const std::atomic<bool> never{false};
  ConversionSlot slot(recording_id, never);
  if (!slot.held()) return unexpected(cancelled_error());
  auto row = store.get_recording(recording_id);
  if (!row) return unexpected(store::store_error_to_command_error(row.error()));
  if (!*row) return false;
  const store::Recording& recording = **row;
  // ffmpeg is looked for only when there is something to convert: finding it starts it.
  if (!has_work(recording)) return false;
  auto ffmpeg = locate();
  if (!ffmpeg) return unexpected(std::move(ffmpeg.error()));
  if (!*ffmpeg) return false;
  const std::filesystem::path mixed = *recording.mixed_path;

  auto mp3 = compress_with_ffmpeg(**ffmpeg, recording.dir, mixed, never, {});
  if (!mp3) return unexpected(std::move(mp3.error()));
  std::error_code error;
  const auto size = std::filesystem::file_size(*mp3, error);
  if (error) return unexpected(io_error_to_command_error(error));
  if (auto set = store.set_mixed_file(recording_id, path_text(*mp3), size); !set) {
    return unexpected(store::store_error_to_command_error(set.error()));
  }
  // Only now that the row names the MP3 may the WAV go.
  if (is_wav(mixed) && inside(mixed, recording.dir)) std::filesystem::remove(mixed, error);
  return true;
}

void run_one(AppHandle& app, store::Store& store, const std::string& id, bool sweep, const Locate& locate) {
  auto converted = compress_with(store, id, locate);
  if (!converted) {
    log_failure(sweep, id, converted.error());
  } else if (*converted) {
    app.emit("recordings://updated", json::Value(id));
  }
}

}  // namespace

expected<std::filesystem::path, CommandError> compress_with_ffmpeg(const media::FfmpegInfo& ffmpeg,
                                                                   const std::filesystem::path& folder,
                                                                   const std::filesystem::path& source,
                                                                   const std::atomic<bool>& cancel,
                                                                   const std::function<void(float)>& on_progress) {
  const auto target = folder / kUploadFileName;
  std::error_code error;
  if (std::filesystem::exists(target, error)) {
    std::error_code target_error;
    const auto target_time = std::filesystem::last_write_time(target, target_error);
    const auto source_time = std::filesystem::last_write_time(source, error);
    if (error) return target;
    if (!target_error && target_time >= source_time) {
      // Its time alone does not make it whole: a run cut short by a full disk once ended well.
      auto whole = media::check_conversion(source, target, media::AudioOutput::mp3);
      if (whole) return target;
      logger(kLogTarget)->info("{} 不可用,重新转码:{}", path_text(target),
                               media::media_error_to_command_error(whole.error()).message);
      std::filesystem::remove(target, error);
    }
  }
  // ffmpeg writes a part file that only a successful run turns into the target: a run that fails, is
  // cancelled or dies never leaves a fresh-looking "upload.mp3" for the reuse rule above to trust.
  const auto part = folder / kUploadPartName;
  std::filesystem::remove(part, error);
  if (auto done = media::compress_to_mp3(ffmpeg, source, part, {cancel, on_progress}); !done) {
    std::filesystem::remove(part, error);
    return unexpected(media::media_error_to_command_error(done.error()));
  }
  std::filesystem::rename(part, target, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return unexpected(io_error_to_command_error(error));
  }
  return target;
}

expected<bool, CommandError> compress_recording(AppHandle& app, store::Store& store, const std::string& recording_id) {
  return compress_with(store, recording_id, [&] { return find_ffmpeg(app, store); });
}

void run_compress_job(AppHandle& app, const std::string& recording_id) {
  auto store = app.state<store::Store>();
  run_one(app, *store, recording_id, false, [&] { return find_ffmpeg(app, *store); });
}

void run_pending_compress_jobs(AppHandle& app) {
  auto store = app.state<store::Store>();
  // Only the rows left to convert: a library of converted recordings costs one query.
  auto recordings = store->list_ready_unconverted(kUploadFileName);
  if (!recordings) return;
  FfmpegLookup ffmpeg;
  const Locate locate = [&] { return ffmpeg.get(app, *store); };
  for (const auto& recording : *recordings) {
    // The listed row says whether its file is there; the conversion reads the row again under its slot.
    if (has_work(recording)) run_one(app, *store, recording.id, true, locate);
  }
}

// Conversions run ffmpeg, which may take as long as it likes: each job has a thread of its own.
void spawn_compress_job(AppHandle& app, const std::string& recording_id) {
  app.runtime().spawn_thread(kMediaJobThread, [&app, id = recording_id] { run_compress_job(app, id); },
                             [](Joined<void>) {});
}

void spawn_pending_compress_jobs(AppHandle& app) {
  app.runtime().spawn_thread(kMediaJobThread, [&app] { run_pending_compress_jobs(app); }, [](Joined<void>) {});
}

void emit_compress_progress(AppHandle& app, const std::string& recording_id, float ratio) {
  emit_media_progress(app, recording_id, "compress", ratio);
}

expected<media::PreparedUpload, CommandError> prepare_upload_file(AppHandle& app, store::Store& store,
                                                                  const store::Recording& recording,
                                                                  std::uint64_t max_bytes,
                                                                  const std::atomic<bool>& cancel,
                                                                  std::shared_ptr<const Clock> clock) {
  auto ffmpeg = find_ffmpeg(app, store);
  if (!ffmpeg) return unexpected(std::move(ffmpeg.error()));
  if (!recording.mixed_path) return unexpected(CommandError::make("upload.not_ready", "录音还没有可上传的文件"));
  const std::filesystem::path mixed = *recording.mixed_path;
  std::error_code error;
  if (!std::filesystem::exists(mixed, error)) {
    return unexpected(CommandError::make("upload.file_missing", "录音文件已不存在"));
  }
  std::filesystem::path file = mixed;
  bool compressed = false;
  if (mixed.filename() != kUploadFileName) {
    if (!*ffmpeg) return unexpected(CommandError::make("media.ffmpeg_required", "需要 ffmpeg 才能转成 mp3 后上传"));
    auto mp3 = compress_with_ffmpeg(
        **ffmpeg, recording.dir, mixed, cancel,
        media::throttle_progress([&app, id = recording.id](float ratio) { emit_compress_progress(app, id, ratio); },
                                 std::move(clock)));
    if (!mp3) return unexpected(std::move(mp3.error()));
    file = std::move(*mp3);
    compressed = true;
  }
  // Whatever its origin (this conversion, an earlier one, the row), only audio is handed out for upload.
  if (auto audio = media::check_audio_output(file, media::AudioOutput::mp3); !audio) {
    return unexpected(media::media_error_to_command_error(audio.error()));
  }
  const auto size = std::filesystem::file_size(file, error);
  if (error) return unexpected(io_error_to_command_error(error));
  if (size > max_bytes) {
    return unexpected(CommandError::make("upload.too_large",
                                         "文件超过上传上限(" + std::to_string(max_bytes) + " 字节),请缩短录音"));
  }
  return media::PreparedUpload{path_text(file), upload_file_name(recording.title) + ".mp3", "audio/mpeg", size,
                               compressed};
}

asio::awaitable<expected<media::PreparedUpload, CommandError>> media_prepare_upload(
    AppHandle& app, std::shared_ptr<SessionSource> offline, std::shared_ptr<store::Store> store,
    std::shared_ptr<MediaState> media, std::string recording_id, std::optional<std::uint64_t> max_bytes) {
  auto owner = offline->current_user_id();
  media->cancel->store(false);
  auto job = [&app, store, media, owner, id = std::move(recording_id),
              limit = max_bytes.value_or(kDefaultUploadLimit)]() -> expected<media::PreparedUpload, CommandError> {
    // Taken before the row is read: after waiting for a conversion of this recording, the row may already
    // name the MP3.
    ConversionSlot slot(id, *media->cancel);
    if (!slot.held()) return unexpected(cancelled_error());
    const store::UserId user = owner ? store::UserId(*owner) : std::nullopt;
    auto row = store->get_recording_for_owner(id, user);
    if (!row) return unexpected(store::store_error_to_command_error(row.error()));
    if (!*row) return unexpected(CommandError::make("store.not_found", id));
    return prepare_upload_file(app, *store, **row, limit, *media->cancel, media->clock);
  };
  co_return co_await run_on_own_thread(app.runtime(), kMediaJobThread, std::move(job));
}

std::string upload_file_name(std::string_view title) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(title.data());
  const auto length = static_cast<std::int32_t>(title.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    const std::int32_t start = i;
    U8_NEXT(bytes, i, length, c);
    const bool reserved = c >= 0 && c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) !=
                                                      std::string_view::npos;
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || reserved) {
      out += '_';
    } else {
      out.append(title.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  const std::string_view trimmed = text::trim(out);
  if (trimmed.empty()) return "recording";
  return std::string(text::truncate_chars(trimmed, kMaxNameChars));
}

}  // namespace mavren::app
