// Settling recordings that a crash cut short (save or discard), and freeing the disk space of the per-source
// track files of recordings whose upload file has been made. Asynchronous commands with the library's frame
// (library.h): the owner read once, one blocking job, "join" for a job that fails to complete.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/recording/library.h"
#include "app/recording/clear_tracks_result.h"
#include "common/command_error.h"
#include "common/result.h"
#include "store/records.h"
#include "store/store.h"

namespace mavren::app {

// The name of the compressed file made for upload; once it exists the recording's mixed path names it.
inline constexpr std::string_view kUploadFileName = "upload.mp3";
inline constexpr std::string_view kNothingToRecover = "没有找到可恢复的录音文件";

// What a save hands over once the recording is finished: the start of its compression. Returns at once.
using CompressStarter = std::function<void(const std::string& recording_id)>;

// The job of `recordings_recover`. Only a visible recording in status `recovering` (store.not_found with the
// id; otherwise recording.not_recovering "录音不在待恢复状态", nothing changed).
// Save: the step out of `recovering` is a compare-and-set, so of two saves of one recording only one
// proceeds (the other answers recording.not_recovering). The track files are repaired; with none the row
// becomes `failed` and the answer is recording.nothing_to_recover; otherwise the recording is finished
// (duration: the longest track at 16 kHz) and its compression started. Answers the finished recording.
// Discard: remove_recording under `root`; answers none. The unwritten ends are written first: a kept end
// counts as the row's status, and a save answers the store's error while its end cannot be written.
expected<std::optional<store::Recording>, CommandError> recover_recording_job(
    store::Store& store, UnwrittenEnds& ends, const Owner& owner, const std::string& id, bool save,
    const std::filesystem::path& root, const CompressStarter& compress);

// The job of `recordings_clear_tracks`: for each visible recording, newest first, that is `ready`, whose
// mixed path's last component is exactly "upload.mp3", that has tracks and is not `active_id`, removes the
// track files that exist and lie inside `root` (by path components, after links are resolved; a file
// elsewhere is left alone and not counted) and then deletes all its track rows. A store failure ends the job
// with no counts.
expected<ClearTracksResult, CommandError> clear_tracks_job(store::Store& store, const Owner& owner,
                                                           const std::optional<std::string>& active_id,
                                                           const std::filesystem::path& root);

// `recordings_recover` {id, save}: app.no_data_dir before anything else when the recordings folder cannot be
// resolved. A save hands the recording to the compression hook of the registered RecordingState. The summary
// after a save, null after a discard.
asio::awaitable<expected<std::optional<store::Recording>, CommandError>> recordings_recover(
    std::shared_ptr<SessionSource> offline, AppHandle& app, std::shared_ptr<store::Store> store, std::string id,
    bool save);

// `recordings_clear_tracks`: the active id, then the owner, then the job.
asio::awaitable<expected<ClearTracksResult, CommandError>> recordings_clear_tracks(
    AppHandle& app, std::shared_ptr<RecordingState> recording, std::shared_ptr<store::Store> store,
    std::shared_ptr<SessionSource> offline);

}  // namespace mavren::app
