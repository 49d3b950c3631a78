// Local store: one SQLite database file behind one mutex, migrated to the current schema when opened.
//
// Every operation may be called from any thread. It takes the store's mutex at its start and releases it
// before it returns, with its whole transaction (where it has one) inside; no operation calls another under
// the mutex. Operations block on disk I/O (and up to 5 s on a file locked by another connection), so callers
// on the main loop keep to single short operations. A failed operation leaves the store usable.
//
// Instants: recording and upload-task times are Unix milliseconds; replica, outbox and audio-cache times
// are Unix seconds. Callers read them from their clock just before the call.
//
// `user` arguments follow the ownership rule: a recording is visible to a user when its owner is NULL or
// equals the user's id; with no user (nobody signed in) only ownerless recordings are visible.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/records.h"
#include "store/store_error.h"

namespace mavren::store {

namespace sqlite {
class Connection;
}  // namespace sqlite

// A user of the ownership rule; none when nobody is signed in. A std::optional<std::string> converts to it.
using UserId = std::optional<std::string_view>;

// Seconds an outbox entry waits after a failure when `attempts` failures were recorded before it:
// 2 << min(attempts, 9), at most 600.
int64_t outbox_backoff_seconds(uint32_t attempts);

class Store {
 public:
  // The schema version a current file carries in `user_version`.
  static constexpr int kSchemaVersion = 6;
  static constexpr int kBusyTimeoutMs = 5000;

  // Creates the parent folders and the file when missing, migrates to kSchemaVersion and returns the store.
  // A file newer than this program, or one whose migration fails, is refused with Migration and left as it was;
  // a file it cannot write (its mode, a read-only mount, the immutable flag) with Database naming the file and
  // the cause, and left as it was too (no side files made beside it).
  static expected<std::shared_ptr<Store>, StoreError> open(const std::filesystem::path& path);

  ~Store();
  Store(const Store&) = delete;

  Store& operator=(const Store&) = delete;

  // ---- Recordings and tracks (global store) ----

  // Inserts a row in status `recording` with the given owner; Database on a duplicate id or a bad mode.
  expected<void, StoreError> insert_recording(const NewRecording& recording, UserId owner);
  // In one transaction: the row becomes ready with the finished fields and exactly these tracks.
  // NotFound(id) when there is no such row (nothing changes).
  expected<void, StoreError> finalize_recording(std::string_view id, const FinishedRecording& finished);
  // Sets status and error (none clears it). NotFound(id) when absent.
  expected<void, StoreError> set_recording_status(std::string_view id, RecordingStatus status,
                                                  std::optional<std::string_view> error);
  // Compare-and-set: status and error change only while the row is in `from`. Answers whether it changed
  // (false for a missing row too), so of two callers racing out of one status exactly one proceeds.
  expected<bool, StoreError> change_recording_status(std::string_view id, RecordingStatus from,
                                                     RecordingStatus to, std::optional<std::string_view> error);
  expected<void, StoreError> set_mixed_file(std::string_view id, std::string_view mixed_path, uint64_t size_bytes);
  expected<void, StoreError> rename_recording(std::string_view id, std::string_view title);
  expected<void, StoreError> set_recording_folder(std::string_view id, std::optional<std::string_view> folder_id);
  // Deletes the row with its tracks and upload task; no error when absent.
  expected<void, StoreError> delete_recording(std::string_view id);
  expected<void, StoreError> delete_tracks(std::string_view id);
  // Whoever owns it.
  expected<std::optional<Recording>, StoreError> get_recording(std::string_view id);
  expected<std::optional<Recording>, StoreError> get_recording_for_owner(std::string_view id, UserId user);
  // Success when the row exists and is visible to `user`; otherwise NotFound(id).
  expected<void, StoreError> ensure_recording_owned(std::string_view id, UserId user);
  // Newest first.
  expected<std::vector<Recording>, StoreError> list_recordings();
  expected<std::vector<Recording>, StoreError> list_recordings_for_owner(UserId user);
  // The same listing in parts of up to `part_size` recordings, each part with its tracks, handed to `each` as
  // soon as it is read: on the calling thread, with the connection held (`each` must not use the store). The
  // rows' storage is used again for the next part: `each` moves out what it keeps.
  using PartSink = std::function<void(std::span<Recording> part)>;
  expected<void, StoreError> list_recordings_for_owner(UserId user, std::size_t part_size, const PartSink& each);
  // Status recording or finalizing, every owner, oldest first.
  expected<std::vector<Recording>, StoreError> list_unfinished_recordings();
  // Status ready with a mixed file whose name is not `converted_name` (a file it was already converted to),
  // every owner, newest first: what a compression sweep still has to convert. Names compare exactly, as
  // file names do.
  expected<std::vector<Recording>, StoreError> list_ready_unconverted(std::string_view converted_name);
  // Status recovering, visible to `user`, oldest first.
  expected<std::vector<Recording>, StoreError> list_recovering_for_owner(UserId user);
  // Gives every ownerless recording to `user`; answers the number of rows changed.
  expected<uint64_t, StoreError> claim_ownerless_recordings(std::string_view user);
  // The recording's tracks, mic before system.
  expected<std::vector<RecordingTrack>, StoreError> load_tracks(std::string_view id);

  // ---- Upload tasks (global store); `now` in Unix ms ----

  // Creates a pending task, or revives a failed or cancelled one (attempts and remote id kept);
  // a task in any other state is left as it is.
  expected<void, StoreError> enqueue_upload(std::string_view recording_id, int64_t now);
  // In one transaction: pending -> uploading (attempts + 1) when the recording is visible to `user`,
  // and an ownerless recording becomes the user's. Answers whether the task was claimed.
  expected<bool, StoreError> claim_upload(std::string_view recording_id, std::string_view user, int64_t now);
  // NotFound(recording_id) when the recording has no task.
  expected<void, StoreError> update_upload(std::string_view recording_id, const UploadUpdate& update);
  // Compare-and-set on (state, attempts): back to pending; answers whether the task changed.
  expected<bool, StoreError> requeue_upload(std::string_view recording_id, UploadState expected_state,
                                            uint32_t expected_attempts, int64_t now);
  // Most recently changed first.
  expected<std::vector<UploadTask>, StoreError> list_uploads();
  expected<std::vector<UploadTask>, StoreError> list_uploads_for_owner(UserId user);

  // ---- Settings (global store) ----

  // The value under `key` decoded as T, or none when the key has no row; Json when the stored text does not
  // decode as T. Decoding happens after the lock is released. No key rule here.
  template <json::Readable T>
  expected<std::optional<T>, StoreError> get_setting(std::string_view key);
  // Stores `value` under `key`: a free-form json::Value in canonical form (members sorted by name), a record
  // by its own codec (members in declared order).
  template <json::Writable T>
  expected<void, StoreError> set_setting(std::string_view key, const T& value);

  // The stored JSON text under `key`, or none. No key rule here.
  expected<std::optional<std::string>, StoreError> get_setting_text(std::string_view key);
  // Inserts or replaces the JSON text under `key`.
  expected<void, StoreError> upsert_setting(std::string_view key, std::string_view value_json);

  // ---- Replica (a user's replica store); `synced_at` in Unix s ----

  // Insert, or update everything but body and locally_deleted.
  expected<void, StoreError> replica_upsert(const ReplicaItem& item, int64_t synced_at);
  expected<std::optional<ReplicaRecord>, StoreError> replica_get(std::string_view kind, std::string_view id);
  // Not locally deleted, of `parent` when given; synced_at descending, then id ascending.
  expected<std::vector<ReplicaRecord>, StoreError> replica_list(std::string_view kind,
                                                                std::optional<std::string_view> parent);
  // Locally deleted rows of `kind`, synced_at descending.
  expected<std::vector<ReplicaRecord>, StoreError> replica_list_deleted(std::string_view kind);
  // Every row, kind then id ascending.
  expected<std::vector<ReplicaRecord>, StoreError> replica_list_all();
  // NotFound("kind/id") when there is no row.
  expected<void, StoreError> replica_set_body(std::string_view kind, std::string_view id, std::string_view body,
                                              int64_t synced_at);
  // Like replica_set_body, but an absent row is first created as a placeholder (no parent, empty title,
  // null payload, no remote time); both writes in one transaction.
  expected<void, StoreError> replica_set_body_or_create(std::string_view kind, std::string_view id,
                                                        std::string_view body, int64_t synced_at);
  // Deletes the rows of the scope (kind, and parent when given) whose id is not in `keep`, in one
  // transaction; answers the deleted ids.
  expected<std::vector<std::string>, StoreError> replica_prune(std::string_view kind,
                                                               std::optional<std::string_view> parent,
                                                               const std::vector<std::string>& keep);
  expected<void, StoreError> replica_delete(std::string_view kind, std::string_view id);
  expected<void, StoreError> replica_rename(std::string_view kind, std::string_view id, std::string_view title);
  expected<void, StoreError> replica_move(std::string_view kind, std::string_view id,
                                          std::optional<std::string_view> parent);
  expected<void, StoreError> replica_set_deleted(std::string_view kind, std::string_view id, bool deleted);

  // ---- Outbox (a user's replica store); `now` in Unix s ----

  // Stores a pending entry due at `now`; answers its seq.
  expected<int64_t, StoreError> outbox_enqueue(std::string_view kind, std::string_view target_id,
                                               std::string_view op, const json::Value& payload, int64_t now);
  // In one transaction: outbox_enqueue, then the local mirror of the change on the replica row:
  // "move" -> replica_move to payload.parentId (a string, else no parent); "rename" -> replica_rename to
  // payload.title when it is a string; "delete" -> locally deleted; other ops change nothing.
  expected<int64_t, StoreError> outbox_push(std::string_view kind, std::string_view target_id,
                                            std::string_view op, const json::Value& payload, int64_t now);
  // The oldest pending entry due at `now` that no older entry of its (kind, target_id) holds back.
  expected<std::optional<OutboxEntry>, StoreError> outbox_next_due(int64_t now);
  // attempts + 1, last_error, next attempt after the back-off 2 << min(attempts, 9) s, at most 600 s.
  // NotFound("outbox/<seq>") when absent.
  expected<void, StoreError> outbox_record_attempt(int64_t seq, std::string_view error, int64_t now);
  // NotFound("outbox/<seq>") when absent.
  expected<void, StoreError> outbox_mark_failed(int64_t seq, std::string_view error);
  // A failed entry becomes pending with attempts 0, due at `now`; anything else is left unchanged.
  expected<void, StoreError> outbox_retry_failed(int64_t seq, int64_t now);
  // Removes and answers the entry (none when absent), in one transaction.
  expected<std::optional<OutboxEntry>, StoreError> outbox_take(int64_t seq);
  // In one transaction: outbox_take, and when the entry's op is "delete" its replica row is listed again.
  expected<std::optional<OutboxEntry>, StoreError> outbox_discard(int64_t seq);
  expected<void, StoreError> outbox_delete(int64_t seq);
  expected<uint32_t, StoreError> outbox_count();
  // Ascending seq.
  expected<std::vector<OutboxEntry>, StoreError> outbox_list();
  expected<std::vector<OutboxEntry>, StoreError> outbox_list_failed();

  // ---- Audio-cache index (a user's replica store); `now` in Unix s ----

  // The entry with last_access set to `now`, or none (nothing written).
  expected<std::optional<AudioCacheEntry>, StoreError> audio_cache_touch(std::string_view file_id, int64_t now);
  // New entry, or new path, size and last access (created_at kept).
  expected<void, StoreError> audio_cache_put(std::string_view file_id, std::string_view path, int64_t size_bytes,
                                             int64_t now);
  // In one transaction removes least recently used entries (then oldest) until the total fits `budget`,
  // sparing `keep`; answers the removed entries in order of removal. The caller deletes their files.
  expected<std::vector<AudioCacheEntry>, StoreError> audio_cache_evict(uint64_t budget,
                                                                       std::optional<std::string_view> keep);
  expected<int64_t, StoreError> audio_cache_total();
  expected<void, StoreError> audio_cache_delete(std::string_view file_id);

 private:
  // Exclusive use of the connection for as long as it lives (store_guard.h).
  class Guard;

  explicit Store(std::unique_ptr<sqlite::Connection> db);
  Guard connection();
  static expected<void, StoreError> migrate(sqlite::Connection& db);

  std::mutex mutex_;
  std::unique_ptr<sqlite::Connection> db_;  // guarded by mutex_
};

template <json::Readable T>
expected<std::optional<T>, StoreError> Store::get_setting(std::string_view key) {
  auto text = get_setting_text(key);
  if (!text) return make_unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>();
  auto value = json::read_text<T>(**text);
  if (!value) return make_unexpected(StoreError::Json(std::move(value.error().message)));
  return std::optional<T>(std::move(*value));
}

template <json::Writable T>
expected<void, StoreError> Store::set_setting(std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return upsert_setting(key, json::canonical_text(value));
  } else {
    return upsert_setting(key, json::write_text(value));
  }
}

}  // namespace mavren::store
