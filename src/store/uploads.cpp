// Upload tasks: at most one per recording, removed with it.
#include "store/store.h"
#include "store/store_guard.h"

namespace mavren::store {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// read_upload_task_row reads these columns by position, 0 to 6, so a change in their order must be
// made in both places. The text ends in a space so that a JOIN or ORDER BY clause can follow
// directly.
constexpr std::string_view kSelect =
    "SELECT t.recording_id, t.state, t.progress, t.remote_file_id, t.attempts, t.last_error, t.updated_at "
    "FROM upload_task t ";

UploadTask read_upload_task_row(Statement& row) {
  UploadTask t;
  t.recording_id = row.text(0);
  t.state = upload_state_from_row(row.text(1));
  t.progress = row.real(2);
  t.remote_file_id = row.optional_text(3);
  t.attempts = static_cast<uint32_t>(row.integer(4));  // the low 32 bits
  t.last_error = row.optional_text(5);
  t.updated_at = row.integer(6);
  return t;
}

// The clause is pasted into the SQL text, so it should be fixed text; values from callers go
// through args, which fill ?1 onwards.
template <class... Args>
expected<std::vector<UploadTask>, StoreError> query(Connection& db, std::string_view clause, const Args&... args) {
  return sqlite::select_all(db, std::string(kSelect) + std::string(clause), read_upload_task_row, args...);
}

}  // namespace

// A task in any other state makes the WHERE false. The statement then changes nothing and still
// succeeds, so enqueueing twice is harmless. A revived task keeps its attempts and remote_file_id,
// which the SET list leaves out.
expected<void, StoreError> Store::enqueue_upload(std::string_view recording_id, int64_t now) {
  auto db = connection();
  // One statement: create, or revive only a failed or cancelled task.
  Statement upsert(*db,
                   "INSERT INTO upload_task (recording_id, state, progress, attempts, updated_at) "
                   "VALUES (?1, 'pending', 0, 0, ?2) "
                   "ON CONFLICT(recording_id) DO UPDATE SET state='pending', progress=0, last_error=NULL, "
                   "updated_at=excluded.updated_at WHERE state IN ('failed', 'cancelled')");
  return upsert.bind(recording_id, now).run();
}

// Gives false, not an error, when the task is absent, not pending, or belongs to another user's
// recording. The state change and the taking of ownership share one transaction, so a claimed task
// is not committed without its owner.
expected<bool, StoreError> Store::claim_upload(std::string_view recording_id, std::string_view user, int64_t now) {
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  Statement claim(*db,
                  "UPDATE upload_task SET state='uploading', progress=0, last_error=NULL, attempts=attempts+1, "
                  "updated_at=?3 WHERE recording_id=?1 AND state='pending' AND EXISTS (SELECT 1 FROM recording r "
                  "WHERE r.id=?1 AND (r.owner IS NULL OR r.owner=?2))");
  if (auto done = claim.bind(recording_id, user, now).run(); !done) return make_unexpected(done.error());
  // recording_id is unique in upload_task, so the count is 0 or 1. Of two claimants, the second
  // finds the state no longer pending and gets 0.
  bool claimed = claim.changes() == 1;
  if (claimed) {
    // Changes no row when the user already owns the recording, which is fine: the claim stands
    // either way.
    Statement own(*db, "UPDATE recording SET owner=?2 WHERE id=?1 AND owner IS NULL");
    if (auto done = own.bind(recording_id, user).run(); !done) return make_unexpected(done.error());
  }
  if (auto committed = tx->commit(); !committed) return make_unexpected(committed.error());
  return claimed;
}

// Writes whatever the present state is. A null remote_file_id keeps the stored one, while a null
// last_error clears it. attempt_increment is added to the count, so 0 leaves it alone.
expected<void, StoreError> Store::update_upload(std::string_view recording_id, const UploadUpdate& update) {
  auto db = connection();
  Statement set(*db,
                "UPDATE upload_task SET state=?2, progress=?3, remote_file_id=COALESCE(?4, remote_file_id), "
                "last_error=?5, attempts=attempts+?6, updated_at=?7 WHERE recording_id=?1");
  set.bind(recording_id, to_string(update.state), update.progress, update.remote_file_id, update.last_error,
           update.attempt_increment, update.updated_at);
  if (auto done = set.run(); !done) return done;
  // SQLite counts matched rows even if their values stay the same, so zero means that there is no
  // such task.
  if (set.changes() == 0) return make_unexpected(StoreError::NotFound(std::string(recording_id)));
  return {};
}

// Acts only if the task is still as the caller saw it. The attempts check catches a task that was
// claimed and failed again meanwhile: seen as failed with 2, it is now failed with 3, and the
// result is false.
expected<bool, StoreError> Store::requeue_upload(std::string_view recording_id, UploadState expected_state,
                                                 uint32_t expected_attempts, int64_t now) {
  auto db = connection();
  Statement requeue(*db,
                    "UPDATE upload_task SET state='pending', progress=0, last_error=NULL, updated_at=?4 "
                    "WHERE recording_id=?1 AND state=?2 AND attempts=?3");
  if (auto done = requeue.bind(recording_id, to_string(expected_state), expected_attempts, now).run(); !done) {
    return make_unexpected(done.error());
  }
  return requeue.changes() == 1;
}

expected<std::vector<UploadTask>, StoreError> Store::list_uploads() {
  auto db = connection();
  return query(*db, "ORDER BY t.updated_at DESC");
}

// Uses the same ownership rule as claim_upload: recordings without an owner are listed for every
// user.
expected<std::vector<UploadTask>, StoreError> Store::list_uploads_for_owner(UserId user) {
  auto db = connection();
  return query(*db,
               "JOIN recording r ON r.id = t.recording_id WHERE (r.owner IS NULL OR r.owner = ?1) "
               "ORDER BY t.updated_at DESC",
               user);
}

}  // namespace mavren::store
