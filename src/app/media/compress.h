// Compression of finished recordings to "upload.mp3" and the file handed to the page for upload.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/media/media_state.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"
#include "media/records.h"
#include "store/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;
class SessionSource;

inline constexpr std::string_view kUploadFileName = "upload.mp3";
// Where a conversion writes until it has succeeded.
inline constexpr std::string_view kUploadPartName = "upload.mp3.part";
inline constexpr std::uint64_t kDefaultUploadLimit = 209715200;
// The name of the threads of the jobs that run ffmpeg (conversions, imports).
inline constexpr const char* kMediaJobThread = "media-job";

// Hands the conversion of one recording to a thread of its own and returns at once; nobody waits for it.
void spawn_compress_job(AppHandle& app, const std::string& recording_id);
// The same for the sweep over every ready recording.
void spawn_pending_compress_jobs(AppHandle& app);

// compress_recording with the registered store; a conversion emits "recordings://updated" with the id, an
// error is logged. A media job thread.
void run_compress_job(AppHandle& app, const std::string& recording_id);
// Every ready recording (all owners, newest first) that has a mixed file to convert, one after another, as
// run_compress_job does; ffmpeg is looked for once (FfmpegLookup), and not at all when nothing needs it.
void run_pending_compress_jobs(AppHandle& app);

// Converts the recording's mixed file to "upload.mp3" in its folder, points the row at it and then deletes a
// WAV mixed file inside the folder. False when there is nothing to do (no row, no mixed file, already
// compressed, mixed file gone: ffmpeg is not looked for then; no ffmpeg). Conversions of one recording never overlap; one that waited sees what the
// other left (a wait ends as `media.cancelled` when the ffmpeg jobs are stopped). A thread of its own.
expected<bool, CommandError> compress_recording(AppHandle& app, store::Store& store, const std::string& recording_id);

// "upload.mp3" in `folder`: reused when it is not older than `source` and holds its whole length (or
// `source` is gone), else converted through "upload.mp3.part", which is renamed only after a run that
// ffmpeg finished without error and whose output holds the source's length, and removed otherwise.
expected<std::filesystem::path, CommandError> compress_with_ffmpeg(const media::FfmpegInfo& ffmpeg,
                                                                   const std::filesystem::path& folder,
                                                                   const std::filesystem::path& source,
                                                                   const std::atomic<bool>& cancel,
                                                                   const std::function<void(float)>& on_progress);

// The file to upload for `recording` within `max_bytes`, converting on demand (its progress events at most
// one per 100 ms of `clock`, and the last); the row is not changed. A media job thread.
expected<media::PreparedUpload, CommandError> prepare_upload_file(AppHandle& app, store::Store& store,
                                                                  const store::Recording& recording,
                                                                  std::uint64_t max_bytes,
                                                                  const std::atomic<bool>& cancel,
                                                                  std::shared_ptr<const Clock> clock = system_clock());

// The command: the recording visible to the signed-in user, prepared within `max_bytes` (default 200 MiB).
asio::awaitable<expected<media::PreparedUpload, CommandError>> media_prepare_upload(
    AppHandle& app, std::shared_ptr<SessionSource> offline, std::shared_ptr<store::Store> store,
    std::shared_ptr<MediaState> media, std::string recording_id, std::optional<std::uint64_t> max_bytes);

// A file name (without extension) from a title: control characters and "*/:<>?\| as "_", trimmed, at most
// 120 characters; "recording" when nothing is left.
std::string upload_file_name(std::string_view title);

// "media://progress" with phase "compress" for the recording.
void emit_compress_progress(AppHandle& app, const std::string& recording_id, float ratio);

}  // namespace mavren::app
