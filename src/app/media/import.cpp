/*
 * Turns a media file into a recording: a new folder receives audio.wav or a copy of the source,
 * and the store receives the row. media_import_file starts import_media_file on a thread of its
 * own, and convert chooses there between ffmpeg and the built-in decoder. A marker file lies in
 * the folder from before the conversion until the row is finalized. remove_orphan_import_folders
 * uses the marker and the library's rows to tell the remains of an interrupted import from a
 * recording.
 */
#include "app/media/import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "app/frame/folders.h"
#include "app/frame/session_source.h"
#include "app/media/compress.h"
#include "app/media/find_ffmpeg.h"
#include "app/recording/start.h"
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
// Types the built-in decoder gets to try first, even when ffmpeg is there. An entry needs the form
// extension_of returns: lower case, without the dot.
constexpr std::array<std::string_view, 9> kDecoderExtensions = {"wav", "mp3", "ogg", "oga", "m4a",
                                                                "aac", "aif", "opus", "flac"};
// Types that may be kept as a plain copy when the decoder lacks their codec and there is no
// ffmpeg.
constexpr std::array<std::string_view, 3> kCopyExtensions = {"ogg", "oga", "opus"};
// What ffmpeg says when the first audio stream it is asked for is not there.
constexpr std::string_view kNoAudioStream = "Stream map '0:a:0' matches no streams";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Invalid UTF-8 is replaced, so the text is not always a usable path. Stored folders and the
// clean-up's comparison both go through here and therefore match.
std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

CommandError no_audio() { return CommandError::make("import.no_audio", "这个文件没有音频"); }

// The extension without its dot, ASCII lower-cased; empty when there is none or it is not valid UTF-8.
std::string extension_of(const std::filesystem::path& source) {
  const std::string ext = source.extension().native();
  // "Talk.MP3" has the extension ".MP3" and gives "mp3"; "clip." has only ".", which is shorter
  // than 2 and gives the empty string.
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(std::string_view(ext).substr(1));
}

struct Converted {
  std::filesystem::path file;
  // 0 also stands for a length that could not be found out.
  std::uint64_t duration_ms = 0;
};

// Extracts the audio to target and then asks ffmpeg for its length. Errors are sorted by kind
// first, so that a file without audio and a result without samples get the same codes as on the
// decoder's way.
expected<Converted, CommandError> with_ffmpeg(const media::FfmpegInfo& ffmpeg, const std::filesystem::path& source,
                                              const std::filesystem::path& target, const media::JobControl& control) {
  if (auto done = media::extract_wav(ffmpeg, source, target, control); !done) {
    // ffmpeg's own words for a file without an audio stream mean nothing to the user.
    if (done.error().kind == media::MediaErrorKind::Run && done.error().detail.find(kNoAudioStream) != std::string::npos) {
      return unexpected(no_audio());
    }
    // A result without samples is told as the decoder tells it.
    if (done.error().kind == media::MediaErrorKind::Decode) {
      return unexpected(CommandError::make("media.decode_failed", done.error().detail));
    }
    return unexpected(media::media_error_to_command_error(done.error()));
  }
  auto duration = media::probe_duration(ffmpeg, target, control.cancel);
  // Only a cancel ends the import here. Any other failure to read the length is let pass, as the
  // audio is already written, and the duration becomes 0.
  if (!duration && duration.error().kind == media::MediaErrorKind::Cancelled) {
    return unexpected(media::media_error_to_command_error(duration.error()));
  }
  return Converted{target, duration ? *duration : 0};
}

// Steps from the ffmpeg lookup to the written audio file; the caller removes the folder on failure.
expected<Converted, CommandError> convert(AppHandle& app, store::Store& store, const std::filesystem::path& source,
                                          const std::filesystem::path& folder, const std::string& ext,
                                          const std::string& id, const std::atomic<bool>& cancel,
                                          std::shared_ptr<const Clock> clock) {
  // An error here ends the import, but finding no ffmpeg does not: the inner optional is then
  // empty and the decoder is tried.
  auto ffmpeg = find_ffmpeg(app, store);
  if (!ffmpeg) return unexpected(std::move(ffmpeg.error()));
  const auto target = folder / "audio.wav";
  media::JobControl control{
      cancel, media::throttle_progress([&app, id](float ratio) { emit_media_progress(app, id, "import", ratio); },
                                       std::move(clock))};
  // With ffmpeg present an mp4 goes straight to it, while an mp3 is decoded first and reaches
  // ffmpeg only if that fails. Without ffmpeg even an mp4 is given to the decoder.
  if (*ffmpeg && !listed(kDecoderExtensions, ext)) return with_ffmpeg(**ffmpeg, source, target, control);

  auto decoded = media::decode_to_wav(source, target, cancel, control.on_progress);
  if (decoded) return Converted{target, *decoded};
  // Only a decoding failure is worth another attempt; a cancel or any other kind of error ends the
  // import here.
  if (decoded.error().kind != media::MediaErrorKind::Decode) {
    return unexpected(media::media_error_to_command_error(decoded.error()));
  }
  logger(kLogTarget)->info("内置解码失败,尝试回退:{}", decoded.error().detail);
  if (*ffmpeg) return with_ffmpeg(**ffmpeg, source, target, control);
  // The copy keeps audio that only a codec the decoder lacks can read; a file without any audio (empty, not
  // the container its name says, a video alone) is no recording.
  if (listed(kCopyExtensions, ext) && media::holds_no_audio(decoded.error())) return unexpected(no_audio());
  // Comes after the no-audio test, so a file without sound is not kept as a recording. An "opus"
  // file is copied to source.opus with duration 0, since nothing here could read its length.
  if (listed(kCopyExtensions, ext) && media::undecodable_codec(decoded.error())) {
    const auto copy = folder / ("source." + ext);
    std::error_code error;
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return unexpected(io_error_to_command_error(error));
    return Converted{copy, 0};
  }
  // A type the decoder should know reports the decoder's own reason. For others, such as mp4, the
  // user is told to install ffmpeg.
  if (listed(kDecoderExtensions, ext)) {
    return unexpected(CommandError::make("media.decode_failed", decoded.error().detail));
  }
  return unexpected(CommandError::make("media.not_installed", "导入视频需要先安装 ffmpeg"));
}

}  // namespace

// The order carries the clean-up: folder, marker, audio, row, finalizing, and only then the
// marker's removal. Stopped at any point before the row exists, the folder is marked and unnamed,
// which is what remove_orphan_import_folders looks for.
expected<store::Recording, CommandError> import_media_file(AppHandle& app, store::Store& store,
                                                           const std::filesystem::path& recordings,
                                                           const std::filesystem::path& source,
                                                           const std::optional<std::string>& owner,
                                                           const std::atomic<bool>& cancel,
                                                           std::shared_ptr<const Clock> clock) {
  std::error_code error;
  // A missing or unreadable source gives false as well, so it gets the same answer as a folder.
  if (!std::filesystem::is_regular_file(source, error)) {
    return unexpected(CommandError::make("import.not_a_file", "选择的不是文件"));
  }
  const std::string ext = extension_of(source);
  const std::string id = new_recording_id();
  const auto folder = recordings / id;
  std::filesystem::create_directories(folder, error);
  if (error) return unexpected(io_error_to_command_error(error));
  // Before anything large is written: a crash from here on leaves a folder the next start can tell apart.
  const auto marker = folder / kImportMarker;
  if (const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else {
    // errno is saved first, because removing the folder can overwrite it.
    const std::error_code made(errno, std::system_category());
    std::filesystem::remove_all(folder, error);
    return unexpected(io_error_to_command_error(made));
  }
  // The title is the file name without its last extension, so "Talk.mp3" becomes "Talk".
  std::string title = text::lossy_utf8(source.stem().native());
  if (title.empty()) title = "import";

  auto converted = convert(app, store, source, folder, ext, id, cancel, std::move(clock));
  // The conversion can leave a partly written file, so the whole folder goes, marker included.
  if (!converted) {
    std::filesystem::remove_all(folder, error);
    return unexpected(std::move(converted.error()));
  }
  const auto size = std::filesystem::file_size(converted->file, error);
  if (error) return unexpected(io_error_to_command_error(error));

  const store::NewRecording row{id, title, "import", path_text(folder), now_unix_ms()};
  const store::UserId owner_id = owner ? store::UserId(*owner) : std::nullopt;
  // If the insert fails, the marked folder stays behind without a row, and the next clean-up
  // deletes it.
  if (auto inserted = store.insert_recording(row, owner_id); !inserted) {
    return unexpected(store::store_error_to_command_error(inserted.error()));
  }
  const store::FinishedRecording finished{{}, path_text(converted->file), now_unix_ms(), converted->duration_ms,
                                          size};
  if (auto done = store.finalize_recording(id, finished); !done) {
    return unexpected(store::store_error_to_command_error(done.error()));
  }
  // Removed last, and a failure is ignored: a marker left beside a stored row does no harm, since
  // the clean-up spares folders that a row names.
  std::filesystem::remove(marker, error);
  // Read back so that the caller gets the row as the store holds it, not one pieced together here.
  auto stored = store.get_recording(id);
  if (!stored) return unexpected(store::store_error_to_command_error(stored.error()));
  if (!*stored) return unexpected(CommandError::make("store.not_found", id));
  return std::move(**stored);
}

// Deletes a folder only when it carries the marker and no row names it. It must not run beside an
// import, whose folder looks just the same until its row is inserted.
void remove_orphan_import_folders(store::Store& store, const std::filesystem::path& recordings) {
  // The marked folders first: the library is listed only when there are any, which is seldom.
  std::vector<std::filesystem::path> marked;
  std::error_code error;
  // An error while listing ends the loop; folders collected before it are still handled.
  for (std::filesystem::directory_iterator it(recordings, error), end; !error && it != end; it.increment(error)) {
    const auto& folder = it->path();
    std::error_code ignored;
    // Links are passed over, so only real folders directly under recordings can be deleted.
    if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
    // symlink_status does not follow links, so a link with the marker's name does not count as a
    // marker.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / kImportMarker, ignored)))
      marked.push_back(folder);
  }
  if (marked.empty()) return;
  auto rows = store.list_recordings();
  // Without the rows an orphan cannot be told from a recording, so nothing is deleted.
  if (!rows) return;
  std::set<std::string> named;
  for (const auto& row : *rows) {
    // Both the folder text and the id are collected, so a folder is kept if either its full path
    // or just its name is known.
    named.insert(row.dir);
    named.insert(row.id);
  }
  for (const auto& folder : marked) {
    if (named.contains(path_text(folder)) || named.contains(text::lossy_utf8(folder.filename().native()))) continue;
    logger(kLogTarget)->info("删除中断导入留下的文件夹:{}", path_text(folder));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

asio::awaitable<expected<store::Recording, CommandError>> media_import_file(AppHandle& app,
                                                                            std::shared_ptr<store::Store> store,
                                                                            std::shared_ptr<MediaState> media,
                                                                            std::string path) {
  std::optional<std::string> owner;
  // The owner is fixed when the command starts, so a change of user during a long conversion does
  // not move the recording. Without a session the row gets no owner.
  if (auto session = app.states().try_get<SessionSource>()) owner = session->current_user_id();
  // Cleared before the job exists, so an old cancel cannot stop this import, while one arriving
  // from now on can.
  media->cancel->store(false);
  auto recordings = recordings_dir(app);
  if (!recordings) co_return unexpected(std::move(recordings.error()));
  // media is captured whole because the cancel flag is passed on by reference and must live as
  // long as the job.
  auto job = [&app, store, media, folder = std::move(*recordings), source = std::filesystem::path(path), owner] {
    return import_media_file(app, *store, folder, source, owner, *media->cancel, media->clock);
  };
  co_return co_await run_on_own_thread(app.runtime(), kMediaJobThread, std::move(job));
}

}  // namespace mavren::app
