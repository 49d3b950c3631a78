/*
 * Ends recordings and turns their track files into finished rows. stop_recording unregisters the
 * recording, stops its session, joins the transcriber and hands the tracks to finish_recording,
 * which takes the row through `finalizing` to `ready`. When the engine's stop fails,
 * finish_written_tracks rebuilds the tracks from the files and takes the same road. An end state
 * the store refuses goes into UnwrittenEnds, a map under a mutex that write_back tries to store
 * again and show lays over rows read from the store. The start-up pass shares rebuild_tracks but
 * mixes nothing.
 */
#include "app/recording/stop.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "app/frame/app_handle.h"
#include "app/recording/recording_state.h"
#include "app/recording/session_events.h"
#include "audio/mixdown.h"
#include "audio/track_writer.h"
#include "common/log.h"
#include "common/text.h"
#include "store/store.h"

namespace mavren::app {
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::recording";

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.string()); }

// Steps 2 to 5 of the finish: the mixed file, its size, and the finishing transaction.
expected<void, CommandError> store_finished(store::Store& store, std::string_view id,
                                            const std::filesystem::path& folder,
                                            std::vector<store::RecordingTrack> tracks, std::uint64_t duration_ms,
                                            const Clock& clock) {
  std::filesystem::path mixed;
  // A single track's own file serves as the playable one, with no copy made. An empty list goes to
  // the other branch, where mix_tracks refuses it, and that error ends up in the row.
  if (tracks.size() == 1) {
    mixed = tracks.front().path;
  } else {
    std::vector<std::filesystem::path> inputs;
    for (const auto& track : tracks) inputs.emplace_back(track.path);
    mixed = folder / kMixedFile;
    if (auto mixdown = audio::mix_tracks(inputs, mixed); !mixdown) {
      // The error-code overload does not throw, and its result is dropped so that the caller gets
      // the mixdown's error.
      std::error_code ignored;
      std::filesystem::remove(mixed, ignored);  // a part of a mixdown is no recording
      return unexpected(audio::audio_error_to_command_error(mixdown.error()));
    }
  }
  std::error_code error;
  // Measures the playable file alone: with two tracks the size is that of "mixed.wav", without the
  // tracks.
  const auto size = std::filesystem::file_size(mixed, error);
  if (error) return unexpected(io_error_to_command_error(error));
  // The end time is read here, after any mixdown, while the duration comes from the caller; the
  // two are not derived from each other.
  store::FinishedRecording finished{std::move(tracks), path_text(mixed), clock.wall_ms(), duration_ms, size};
  if (auto done = store.finalize_recording(id, finished); !done) {
    return unexpected(store::store_error_to_command_error(done.error()));
  }
  return {};
}

}  // namespace

expected<void, CommandError> UnwrittenEnds::write(store::Store& store, std::string_view id,
                                                  store::RecordingStatus status, std::optional<std::string> error) {
  // Called before the lock is taken, so a slow store does not hold up readers of the map. `error`
  // is passed without a move because it may have to be kept below.
  auto written = store.set_recording_status(id, status, error);
  std::lock_guard lock(mutex_);
  // A missing row counts as settled: no later write could succeed, so an end kept earlier is
  // dropped too.
  if (written || written.error().kind() == store::StoreError::Kind::NotFound) {
    if (auto it = ends_.find(id); it != ends_.end()) ends_.erase(it);
  } else {
    ends_.insert_or_assign(std::string(id), End{status, std::move(error)});
  }
  // A missing row is still reported to the caller, although nothing is kept for it.
  if (!written) return unexpected(store::store_error_to_command_error(written.error()));
  return {};
}

expected<void, CommandError> UnwrittenEnds::write_back(store::Store& store, std::string_view id) {
  // The loop works on a copy, so the mutex is free during the store calls and other threads can
  // add or drop ends meanwhile.
  std::map<std::string, End, std::less<>> kept;
  {
    std::lock_guard lock(mutex_);
    kept = ends_;
  }
  expected<void, CommandError> result;
  for (const auto& [kept_id, end] : kept) {
    auto written = store.set_recording_status(kept_id, end.status, end.error);
    if (!written && written.error().kind() != store::StoreError::Kind::NotFound) {
      // Only the failure for `id` is answered. Other refused ends stay in the map for the next
      // call, and the loop goes on to the rest.
      if (kept_id == id) result = unexpected(store::store_error_to_command_error(written.error()));
      continue;
    }
    std::lock_guard lock(mutex_);
    // Only the end that was written: a later one kept meanwhile waits for its own write.
    if (auto it = ends_.find(kept_id); it != ends_.end() && it->second.status == end.status &&
                                       it->second.error == end.error) {
      ends_.erase(it);
    }
  }
  // Still a success when `id` had no kept end, when its end was stored, or when its row is gone.
  return result;
}

std::optional<UnwrittenEnds::End> UnwrittenEnds::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  // Answers a copy, so the caller can use it after the lock is released. The map's transparent
  // comparison lets find take a string_view without building a string.
  if (auto it = ends_.find(id); it != ends_.end()) return it->second;
  return std::nullopt;
}

// A row without a kept end is left untouched. Otherwise both fields are replaced, so a kept end
// without an error also clears the row's.
void UnwrittenEnds::show(store::Recording& row) const {
  if (auto end = find(row.id)) {
    row.status = end->status;
    row.error = end->error;
  }
}

void UnwrittenEnds::show(std::span<store::Recording> rows) const {
  // The lock is taken anew for each row, so the span is not one snapshot of the map.
  for (auto& row : rows) show(row);
}

// Drops the kept end without trying to store it.
void UnwrittenEnds::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = ends_.find(id); it != ends_.end()) ends_.erase(it);
}

expected<store::Recording, CommandError> finish_recording(store::Store& store, UnwrittenEnds& ends,
                                                          std::string_view id, const std::filesystem::path& folder,
                                                          std::vector<store::RecordingTrack> tracks,
                                                          std::uint64_t duration_ms, const Clock& clock) {
  // Tracks that could not be finished (a full disk, a failed row update) are still the user's audio: they
  // wait for the save or discard of recovery. Without any there is nothing to recover.
  const auto unfinished = tracks.empty() ? store::RecordingStatus::failed : store::RecordingStatus::recovering;
  // Comes before any work on the files: a missing row ends the call here, and a crash during the
  // mixdown leaves `finalizing`, which the start-up recovery looks for.
  if (auto marked = store.set_recording_status(id, store::RecordingStatus::finalizing, std::nullopt); !marked) {
    auto error = store::store_error_to_command_error(marked.error());
    // Without a row there is no end to store or keep.
    if (marked.error().kind() != store::StoreError::Kind::NotFound) {
      (void)ends.write(store, id, unfinished, error.message);
    }
    return unexpected(std::move(error));
  }
  // The tracks are moved away here, which is why `unfinished` was worked out from them above.
  if (auto stored = store_finished(store, id, folder, std::move(tracks), duration_ms, clock); !stored) {
    (void)ends.write(store, id, unfinished, stored.error().message);
    return unexpected(std::move(stored.error()));
  }
  // The finishing transaction has succeeded by now, so a failed read is answered as an error but
  // does not change the row's status.
  auto row = store.get_recording(id);
  if (!row) return unexpected(store::store_error_to_command_error(row.error()));
  if (!*row) return unexpected(CommandError::make("store.not_found", std::string(id)));
  return std::move(**row);
}

namespace {

// After the engine's stop failed (a track write failed: a full disk, a lost drive), what reached the track
// files is still the user's audio: their headers are repaired from their lengths and the recording is
// finished with them, or left `recovering` when that fails. None when no track file holds anything.
std::optional<expected<store::Recording, CommandError>> finish_written_tracks(store::Store& store,
                                                                             UnwrittenEnds& ends,
                                                                             std::string_view id,
                                                                             const Clock& clock) {
  // The failed stop supplies no folder, so it is taken from the row. If the row cannot be read,
  // the caller treats it as nothing to keep.
  auto row = store.get_recording(id);
  if (!row || !*row) return std::nullopt;
  auto tracks = rebuild_tracks((*row)->dir);
  std::uint64_t samples = 0;
  for (const auto& track : tracks) samples = std::max(samples, track.samples);
  // Tests the samples, not the number of tracks, because a track file can exist and hold no audio.
  if (samples == 0) return std::nullopt;
  // The longest track sets the duration: 16000 and 8000 samples at 16 kHz give 16000 * 1000 /
  // 16000 = 1000 ms. Multiplying first keeps the milliseconds that whole seconds would lose.
  return finish_recording(store, ends, id, (*row)->dir, std::move(tracks), samples * 1000 / audio::kSampleRate,
                          clock);
}

}  // namespace

expected<store::Recording, CommandError> stop_recording(AppHandle& app, std::string_view id) {
  auto state = app.state<RecordingState>();
  // Held until the function returns, so a start or another stop is answered busy during the
  // mixdown too.
  auto transition = state->begin_transition();
  if (!transition) return unexpected(std::move(transition.error()));
  auto recording = state->take_active(id);
  if (!recording) return unexpected(no_such_active_recording());
  // From here on the recording is no longer registered, whatever happens.

  auto store = app.state<store::Store>();
  auto stopped = recording->session->stop();
  if (!stopped) {
    // The engine's failed stop leaves its last word at `stopping`: the page, widget and tray learn the end here.
    on_session_event(app, *state->hooks(), recording->id, audio::StateEvent{audio::SessionState::idle});
    // The transcriber ends by itself: the engine closed its bus. Not waited for here.
    state->retire_transcriber(*recording->transcriber);
    auto kept = finish_written_tracks(*store, state->unwritten_ends(), id, state->clock());
    // `kept` has two layers: empty means no audio was found and the row becomes `failed`;
    // otherwise it holds the result of finishing, itself a row or an error.
    if (!kept) {
      (void)state->unwritten_ends().write(*store, id, store::RecordingStatus::failed, stopped.error().display());
      return unexpected(audio::audio_error_to_command_error(stopped.error()));
    }
    // The engine's error is only logged from here on, since the caller gets the outcome of
    // finishing the kept audio.
    logger(kLogTarget)->warn("录音 {} 写盘失败,保留已写入的音频:{}", id, stopped.error().display());
    if (*kept) {
      const RecordingHooks& hooks = *state->hooks();
      if (hooks.spawn_compress_job) hooks.spawn_compress_job(app, recording->id);
      return std::move(**kept);
    }
    // finish_recording has already dealt with the row's status, so nothing more is written here.
    return unexpected(std::move(kept->error()));
  }
  {
    // Joined before the recording is finished, so the transcriber's last events are out before the
    // stop answers. A recording without a transcriber has no thread here, and the reset prevents a
    // second join.
    std::lock_guard lock(recording->transcriber->mutex);
    if (recording->transcriber->thread) {
      (void)recording->transcriber->thread->join();
      recording->transcriber->thread.reset();
    }
  }

  std::vector<store::RecordingTrack> tracks;
  for (const auto& track : stopped->tracks) {
    tracks.push_back({std::string(audio::to_string(track.source)), path_text(track.path), audio::kSampleRate,
                      track.samples});
  }
  auto finished = finish_recording(*store, state->unwritten_ends(), id, stopped->folder, std::move(tracks),
                                   stopped->duration_ms, state->clock());
  // Compression is handed over only once the finished row has been read back; the hook may be
  // unset.
  if (finished) {
    const RecordingHooks& hooks = *state->hooks();
    if (hooks.spawn_compress_job) hooks.spawn_compress_job(app, recording->id);
  }
  return finished;
}

std::vector<store::RecordingTrack> rebuild_tracks(const std::filesystem::path& folder) {
  std::vector<store::RecordingTrack> tracks;
  // The table's order puts mic before system in the answer, whatever order the disk lists them in.
  for (const auto& entry : kTrackFiles) {
    const auto path = folder / entry.file;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // The error-code overload of status does not throw, so a missing file or a missing folder just
    // yields no track.
    if (error || !std::filesystem::exists(status)) continue;
    // Rewrites the file to match its length: 44 header bytes and 320 data bytes give 160 two-byte
    // samples, while 7 data bytes are cut to 6 and give 3.
    auto samples = audio::repair_track(path);
    if (!samples) continue;
    tracks.push_back({std::string(entry.source), path_text(path), audio::kSampleRate, *samples});
  }
  return tracks;
}

void recover_interrupted_recordings(store::Store& store) {
  auto rows = store.list_unfinished_recordings();
  if (!rows) return;
  // The rebuilt tracks are dropped, since only the repair on disk matters at this point. A row
  // whose folder is gone is marked as well, and one row's failure does not stop the others.
  for (const auto& row : *rows) {
    (void)rebuild_tracks(row.dir);
    (void)store.set_recording_status(row.id, store::RecordingStatus::recovering, kRecoveryText);
  }
}

}  // namespace mavren::app
