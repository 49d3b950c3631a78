/*
 * Settles recordings left in `recovering` by finishing or removing them, and frees the track files
 * of finished ones. The two coroutines resolve the recordings folder and read the owner, then hand
 * a closure to run_blocking; the jobs do the store and file work there and get everything as
 * parameters, so tests can call them directly. In a save the order matters: a kept end is written
 * back, the row is claimed, and only then are files touched. Clearing works file by file first and
 * drops the track rows last, since the rows hold the paths.
 */
#include "app/recording/recover.h"

#include <algorithm>
#include <system_error>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "app/frame/folders.h"
#include "app/storage/commands.h"
#include "app/recording/recording_state.h"
#include "app/recording/stop.h"

namespace mavren::app {

namespace fs = std::filesystem;

namespace {

CommandError store_error(const store::StoreError& error) { return store::store_error_to_command_error(error); }

CommandError not_recovering() {
  return CommandError::make("recording.not_recovering", "录音不在待恢复状态");
}

// The file name must match exactly, so "Upload.MP3" does not count. An empty `active_id` is
// unequal to every id, so with nothing active no recording is held back by the last test.
bool clearable(const store::Recording& r, const std::optional<std::string>& active_id) {
  return r.mixed_path && fs::path(*r.mixed_path).filename() == kUploadFileName &&
         r.status == store::RecordingStatus::ready && !r.tracks.empty() && r.id != active_id;
}

// Removes one track file when it exists and lies inside the recordings folder; answers the bytes freed.
std::uint64_t remove_track_file(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // Measured before the removal, because afterwards there is nothing left to measure. A missing
  // file sets `ec` and counts as 0 bytes.
  const auto size = fs::file_size(path, ec);  // follows links
  if (ec) return 0;
  auto inside = ensure_in_recordings_dir(root, path);
  if (!inside) return 0;
  // The file that passed the guard: a link inside the folder to a file inside it frees that file.
  if (!fs::remove(*inside, ec) || ec) return 0;
  // Reached only when this call removed the file itself: fs::remove answers false without an error
  // if it vanished in the meantime.
  return size;
}

}  // namespace

expected<std::optional<store::Recording>, CommandError> recover_recording_job(
    store::Store& store, UnwrittenEnds& ends, const Owner& owner, const std::string& id, bool save,
    const fs::path& root, const CompressStarter& compress) {
  auto row = get_recording_job(store, ends, owner, id);
  if (!row) return unexpected(std::move(row.error()));
  // The outer expected carries a failure; the inner optional is empty when the owner can see no
  // such recording.
  if (!*row) return unexpected(CommandError::make("store.not_found", id));
  const store::Recording recording = std::move(**row);
  if (recording.status != store::RecordingStatus::recovering) return unexpected(not_recovering());

  if (!save) {
    // A refused or failed removal returns before the kept end is forgotten, so the recording can
    // still be settled later.
    if (auto removed = remove_recording(store, recording, root); !removed) return unexpected(removed.error());
    ends.forget(id);
    return std::optional<store::Recording>();
  }
  // The save moves the stored row on, so its end must be stored first.
  if (auto written = ends.write_back(store, id); !written) return unexpected(std::move(written.error()));

  // Only one caller leaves `recovering`: a second save of the same recording finds it moved on.
  auto claimed = store.change_recording_status(id, store::RecordingStatus::recovering,
                                               store::RecordingStatus::finalizing, std::nullopt);
  if (!claimed) return unexpected(store_error(claimed.error()));
  // False without an error means the row had already left `recovering` since it was read above.
  if (!*claimed) return unexpected(not_recovering());

  const fs::path folder(recording.dir);
  auto tracks = rebuild_tracks(folder);
  if (tracks.empty()) {
    // The claim has already moved the row to `finalizing`, so without this write it would stay
    // there. The caller gets an error even when the write succeeds.
    auto failed = ends.write(store, id, store::RecordingStatus::failed, std::string(kNothingToRecover));
    if (!failed) return unexpected(std::move(failed.error()));
    return unexpected(CommandError::make("recording.nothing_to_recover", std::string(kNothingToRecover)));
  }
  // The longest track sets the duration, taken before `tracks` is moved away. 24000 samples give
  // 24000 * 1000 / 16000 = 1500 ms; dividing first would round that down to 1000.
  std::uint64_t samples = 0;
  for (const auto& t : tracks) samples = std::max(samples, t.samples);
  auto finished = finish_recording(store, ends, id, folder, std::move(tracks), samples * 1000 / 16000);
  if (!finished) return unexpected(std::move(finished.error()));
  // Empty when no compression hook is registered; calling an empty std::function would throw.
  if (compress) compress(id);
  return std::optional<store::Recording>(std::move(*finished));
}

expected<ClearTracksResult, CommandError> clear_tracks_job(store::Store& store, const Owner& owner,
                                                           const std::optional<std::string>& active_id,
                                                           const fs::path& root) {
  auto rows = store.list_recordings_for_owner(owner);
  if (!rows) return unexpected(store_error(rows.error()));
  ClearTracksResult result;
  for (const auto& recording : *rows) {
    if (!clearable(recording, active_id)) continue;
    for (const auto& track : recording.tracks) result.freed_bytes += remove_track_file(track.path, root);
    // The rows go whether or not each file could be removed.
    if (auto deleted = store.delete_tracks(recording.id); !deleted) return unexpected(store_error(deleted.error()));
    // Counts recordings whose rows were dropped, even if no file was removed, so a result of 2
    // recordings and 0 bytes is possible.
    ++result.recordings;
  }
  return result;
}

asio::awaitable<expected<std::optional<store::Recording>, CommandError>> recordings_recover(
    std::shared_ptr<SessionSource> offline, AppHandle& app, std::shared_ptr<store::Store> store, std::string id,
    bool save) {
  auto root = recordings_dir(app);
  if (!root) co_return unexpected(std::move(root.error()));
  CompressStarter compress;
  // The closure copies the `hooks` pointer, which keeps the hooks alive until the job has used
  // them, but holds `app` by reference, so `app` must outlive the job.
  if (const auto& hooks = app.state<RecordingState>()->hooks(); hooks && hooks->spawn_compress_job) {
    compress = [&app, hooks](const std::string& recording_id) { hooks->spawn_compress_job(app, recording_id); };
  }
  auto job = [state = app.state<RecordingState>(), store, owner = offline->current_user_id(), id = std::move(id),
              save, root = std::move(*root), compress = std::move(compress)] {
    return recover_recording_job(*store, state->unwritten_ends(), owner, id, save, root, compress);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<ClearTracksResult, CommandError>> recordings_clear_tracks(
    AppHandle& app, std::shared_ptr<RecordingState> recording, std::shared_ptr<store::Store> store,
    std::shared_ptr<SessionSource> offline) {
  auto active_id = recording->active_id();
  auto root = recordings_dir(app);
  if (!root) co_return unexpected(std::move(root.error()));
  // The job runs outside this coroutine's thread, so the closure owns the owner, id and path that
  // clear_tracks_job takes by reference.
  auto job = [store, owner = offline->current_user_id(), active_id = std::move(active_id),
              root = std::move(*root)] { return clear_tracks_job(*store, owner, active_id, root); };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

}  // namespace mavren::app
