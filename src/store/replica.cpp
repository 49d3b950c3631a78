// The replica: the signed-in user's copy of cloud objects.
#include <unordered_set>

#include "store/json_text.h"
#include "store/replica_rows.h"
#include "store/store.h"
#include "store/store_guard.h"

namespace mavren::store {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// The column order is fixed by the indexes 0 to 8 in read_replica_row. The trailing space is
// needed because query appends its clause directly.
constexpr std::string_view kSelect =
    "SELECT kind, id, parent_id, title, payload, body, remote_updated_at, synced_at, locally_deleted "
    "FROM replica ";

ReplicaRecord read_replica_row(Statement& row) {
  ReplicaRecord r;
  r.item.kind = row.text(0);
  r.item.id = row.text(1);
  r.item.parent_id = row.optional_text(2);
  r.item.title = row.text(3);
  // A stored text that does not parse yields a null payload instead of an error, so one bad row
  // does not fail a whole listing.
  r.item.payload = json_or_null(row.text(4));
  r.body = row.optional_text(5);
  r.item.remote_updated_at = row.optional_integer(6);
  r.synced_at = row.integer(7);
  r.locally_deleted = row.integer(8) != 0;
  return r;
}

// The clause becomes part of the SQL, so it must be fixed text from this file; values go in args,
// matching ?1, ?2 and so on in order.
template <class... Args>
expected<std::vector<ReplicaRecord>, StoreError> query(Connection& db, std::string_view clause,
                                                       const Args&... args) {
  return sqlite::select_all(db, std::string(kSelect) + std::string(clause), read_replica_row, args...);
}

}  // namespace

namespace replica_rows {

// The update part leaves out body and locally_deleted, so a refresh from the cloud keeps both. The
// other fields are replaced even by none: a row with parent "p1" refreshed without a parent loses
// it. ON CONFLICT(kind, id) relies on a unique key over these two columns.
expected<void, StoreError> upsert(Connection& db, const ReplicaItem& item, int64_t synced_at) {
  // Members are sorted by name, so {"z":1,"a":2} is stored as {"a":2,"z":1}. The local keeps the
  // text alive until the statement has run.
  auto payload = json::canonical_text(item.payload);
  Statement upsert(db,
                   "INSERT INTO replica (kind, id, parent_id, title, payload, remote_updated_at, synced_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(kind, id) DO UPDATE SET "
                   "parent_id=excluded.parent_id, title=excluded.title, payload=excluded.payload, "
                   "remote_updated_at=excluded.remote_updated_at, synced_at=excluded.synced_at");
  upsert.bind(item.kind, item.id, item.parent_id, item.title, payload, item.remote_updated_at, synced_at);
  return upsert.run();
}

expected<bool, StoreError> set_body(Connection& db, std::string_view kind, std::string_view id,
                                    std::string_view body, int64_t synced_at) {
  Statement set(db, "UPDATE replica SET body=?3, synced_at=?4 WHERE kind=?1 AND id=?2");
  if (auto done = set.bind(kind, id, body, synced_at).run(); !done) return make_unexpected(done.error());
  // SQLite counts rows matched by the update even when the values stay the same, so writing an
  // identical body still answers true. False means no such key and is not an error.
  return set.changes() > 0;
}

// Leaves synced_at alone, so a local rename does not move the row in the listings. A missing key
// changes nothing and still succeeds.
expected<void, StoreError> rename(Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view title) {
  Statement set(db, "UPDATE replica SET title=?3 WHERE kind=?1 AND id=?2");
  return set.bind(kind, id, title).run();
}

// No parent stores NULL, which detaches the row; like rename, it keeps synced_at and accepts a
// missing key.
expected<void, StoreError> move(Connection& db, std::string_view kind, std::string_view id,
                                std::optional<std::string_view> parent) {
  Statement set(db, "UPDATE replica SET parent_id=?3 WHERE kind=?1 AND id=?2");
  return set.bind(kind, id, parent).run();
}

expected<void, StoreError> set_deleted(Connection& db, std::string_view kind, std::string_view id, bool deleted) {
  Statement set(db, "UPDATE replica SET locally_deleted=?3 WHERE kind=?1 AND id=?2");
  return set.bind(kind, id, deleted).run();
}

}  // namespace replica_rows

expected<void, StoreError> Store::replica_upsert(const ReplicaItem& item, int64_t synced_at) {
  auto db = connection();
  return replica_rows::upsert(*db, item, synced_at);
}

// The result has two layers: an error means the query failed, while success with no value means no
// such row. Rows marked as deleted are returned too.
expected<std::optional<ReplicaRecord>, StoreError> Store::replica_get(std::string_view kind, std::string_view id) {
  auto db = connection();
  auto rows = query(*db, "WHERE kind=?1 AND id=?2", kind, id);
  if (!rows) return make_unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// No parent means no filter on the parent, not just rows without one. Marked rows are left out,
// and id settles the order of rows with the same synced_at.
expected<std::vector<ReplicaRecord>, StoreError> Store::replica_list(std::string_view kind,
                                                                     std::optional<std::string_view> parent) {
  auto db = connection();
  if (parent) {
    return query(*db, "WHERE kind=?1 AND parent_id=?2 AND locally_deleted=0 ORDER BY synced_at DESC, id ASC", kind,
                 *parent);
  }
  return query(*db, "WHERE kind=?1 AND locally_deleted=0 ORDER BY synced_at DESC, id ASC", kind);
}

// Rows with equal synced_at have no fixed order here, as there is no second sort key.
expected<std::vector<ReplicaRecord>, StoreError> Store::replica_list_deleted(std::string_view kind) {
  auto db = connection();
  return query(*db, "WHERE kind=?1 AND locally_deleted=1 ORDER BY synced_at DESC", kind);
}

// Applies no filter, so rows marked as deleted are included.
expected<std::vector<ReplicaRecord>, StoreError> Store::replica_list_all() {
  auto db = connection();
  return query(*db, "ORDER BY kind ASC, id ASC");
}

expected<void, StoreError> Store::replica_set_body(std::string_view kind, std::string_view id,
                                                   std::string_view body, int64_t synced_at) {
  auto db = connection();
  auto found = replica_rows::set_body(*db, kind, id, body, synced_at);
  if (!found) return make_unexpected(found.error());
  // Turns the "no such key" answer into an error naming the key, for example "note/x"; no row is
  // created.
  if (!*found) return make_unexpected(StoreError::NotFound(std::string(kind) + "/" + std::string(id)));
  return {};
}

// The lookup, the insert and the second write share one transaction, and commit comes last, so a
// failed step returns before anything is committed.
expected<void, StoreError> Store::replica_set_body_or_create(std::string_view kind, std::string_view id,
                                                             std::string_view body, int64_t synced_at) {
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  auto found = replica_rows::set_body(*db, kind, id, body, synced_at);
  if (!found) return make_unexpected(found.error());
  if (!*found) {
    // Stands in until a later upsert brings the real title, parent and payload, which keeps the
    // body. The upsert itself does not write a body, hence the second set_body.
    ReplicaItem placeholder{std::string(kind), std::string(id), std::nullopt, "", json::Value(), std::nullopt};
    if (auto stored = replica_rows::upsert(*db, placeholder, synced_at); !stored) return stored;
    if (auto set = replica_rows::set_body(*db, kind, id, body, synced_at); !set) return make_unexpected(set.error());
  }
  return tx->commit();
}

// Deletes the rows of one kind, or of one parent within it, whose ids are not in keep, and returns
// the ids removed. The deletion mark is not looked at, so marked rows go as well.
expected<std::vector<std::string>, StoreError> Store::replica_prune(std::string_view kind,
                                                                    std::optional<std::string_view> parent,
                                                                    const std::vector<std::string>& keep) {
  // The views point into keep, which outlives the set. Duplicates collapse and unknown ids have no
  // effect; an empty keep removes every row in scope.
  const std::unordered_set<std::string_view> kept(keep.begin(), keep.end());
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  std::vector<std::string> ids;
  {
    // Ids are gathered first, and the block ends the select before the deletes begin, so the table
    // is not changed while it is being read.
    Statement select(*db, parent ? "SELECT id FROM replica WHERE kind=?1 AND parent_id=?2"
                                 : "SELECT id FROM replica WHERE kind=?1");
    if (parent) {
      select.bind(kind, *parent);
    } else {
      select.bind(kind);
    }
    while (select.step()) ids.push_back(select.text(0));
    // step() ends the loop on an error as well as at the last row. Without this check a broken
    // read would pass for a short list.
    if (!select.ok()) return make_unexpected(select.error());
  }
  std::vector<std::string> deleted;
  for (auto& id : ids) {
    if (kept.contains(id)) continue;
    Statement del(*db, "DELETE FROM replica WHERE kind=?1 AND id=?2");
    if (auto done = del.bind(kind, id).run(); !done) return make_unexpected(done.error());
    // Moved only after the lookup and the delete have used the id.
    deleted.push_back(std::move(id));
  }
  // The ids are returned only once the commit has succeeded, so a caller is not told of deletions
  // that did not last.
  if (auto committed = tx->commit(); !committed) return make_unexpected(committed.error());
  return deleted;
}

// Removes the row with its body, unlike replica_set_deleted, which only marks it. Deleting a
// missing key succeeds.
expected<void, StoreError> Store::replica_delete(std::string_view kind, std::string_view id) {
  auto db = connection();
  Statement del(*db, "DELETE FROM replica WHERE kind=?1 AND id=?2");
  return del.bind(kind, id).run();
}

expected<void, StoreError> Store::replica_rename(std::string_view kind, std::string_view id,
                                                 std::string_view title) {
  auto db = connection();
  return replica_rows::rename(*db, kind, id, title);
}

expected<void, StoreError> Store::replica_move(std::string_view kind, std::string_view id,
                                               std::optional<std::string_view> parent) {
  auto db = connection();
  return replica_rows::move(*db, kind, id, parent);
}

expected<void, StoreError> Store::replica_set_deleted(std::string_view kind, std::string_view id, bool deleted) {
  auto db = connection();
  return replica_rows::set_deleted(*db, kind, id, deleted);
}

}  // namespace mavren::store
