// The outbox: changes made offline, replayed by the page in push order per object, with back-off.
#include <algorithm>

#include "store/json_text.h"
#include "store/replica_rows.h"
#include "store/store.h"
#include "store/store_guard.h"

namespace mavren::store {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// The column order is what `read_outbox_row` indexes by number. The alias o lets a clause compare
// the outer row with other outbox rows, as `outbox_next_due` does.
constexpr std::string_view kSelect =
    "SELECT seq, kind, target_id, op, payload, state, attempts, last_error, created_at, next_attempt_at "
    "FROM outbox o ";

OutboxEntry read_outbox_row(Statement& row) {
  OutboxEntry e;
  e.seq = row.integer(0);
  e.kind = row.text(1);
  e.target_id = row.text(2);
  e.op = row.text(3);
  e.payload = json_or_null(row.text(4));
  // Any state text other than "failed" reads as pending, so an unexpected value does not make the
  // row unreadable.
  e.state = row.text(5) == "failed" ? OutboxState::failed : OutboxState::pending;
  e.attempts = static_cast<uint32_t>(row.integer(6));  // the low 32 bits
  e.last_error = row.optional_text(7);
  e.created_at = row.integer(8);
  e.next_attempt_at = row.integer(9);
  return e;
}

template <class... Args>
expected<std::vector<OutboxEntry>, StoreError> query(Connection& db, std::string_view clause, const Args&... args) {
  return sqlite::select_all(db, std::string(kSelect) + std::string(clause), read_outbox_row, args...);
}

expected<std::optional<OutboxEntry>, StoreError> one(Connection& db, int64_t seq) {
  auto rows = query(db, "WHERE seq=?1", seq);
  if (!rows) return make_unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

StoreError not_found(int64_t seq) { return StoreError::NotFound("outbox/" + std::to_string(seq)); }

// ?5 fills both created_at and next_attempt_at, so a new entry is due from the moment it is
// queued. The id is read on the same connection right after the insert, before another insert can
// replace it.
expected<int64_t, StoreError> insert(Connection& db, std::string_view kind, std::string_view target_id,
                                     std::string_view op, const json::Value& payload, int64_t now) {
  auto text = json::canonical_text(payload);
  Statement ins(db,
                "INSERT INTO outbox (kind, target_id, op, payload, created_at, next_attempt_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?5)");
  if (auto done = ins.bind(kind, target_id, op, text, now).run(); !done) return make_unexpected(done.error());
  return db.last_insert_rowid();
}

// Reads an entry and then removes it. The two steps need one transaction around them, which both
// callers open; a missing seq deletes nothing and gives no entry.
expected<std::optional<OutboxEntry>, StoreError> take(Connection& db, int64_t seq) {
  auto entry = one(db, seq);
  if (!entry) return entry;
  Statement del(db, "DELETE FROM outbox WHERE seq=?1");
  if (auto done = del.bind(seq).run(); !done) return make_unexpected(done.error());
  return entry;
}

}  // namespace

int64_t outbox_backoff_seconds(uint32_t attempts) {
  // Doubles from 2 seconds: 0 attempts give 2, 1 gives 4, 8 give 512, and 9 would give 1024 but
  // are capped at 600. Limiting the shift to 9 keeps a huge attempt count from shifting past the
  // width of the integer.
  return std::min<int64_t>(int64_t{2} << std::min<uint32_t>(attempts, 9), 600);
}

// Only queues the change; the replica row is left as it is, unlike with `outbox_push`.
expected<int64_t, StoreError> Store::outbox_enqueue(std::string_view kind, std::string_view target_id,
                                                    std::string_view op, const json::Value& payload, int64_t now) {
  auto db = connection();
  return insert(*db, kind, target_id, op, payload, now);
}

// Queues the change and applies it to the local replica in one transaction, so neither can be
// stored without the other.
expected<int64_t, StoreError> Store::outbox_push(std::string_view kind, std::string_view target_id,
                                                 std::string_view op, const json::Value& payload, int64_t now) {
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  auto seq = insert(*db, kind, target_id, op, payload, now);
  if (!seq) return seq;
  // Starts out as success, so an op with no branch below, or a rename without a string title, is
  // queued with nothing mirrored.
  expected<void, StoreError> mirrored;
  auto member = [&](const char* name) -> const json::Value* {
    const json::Value* value = json::member(payload, name);
    return value && value->is_string() ? value : nullptr;
  };
  if (op == "move") {
    const json::Value* parent = member("parentId");
    // A missing or non-string parentId is passed on as no parent, so a move with the payload {}
    // clears the parent. A rename lacking its title, by contrast, leaves the row alone.
    mirrored = replica_rows::move(*db, kind, target_id,
                                  parent ? std::optional<std::string_view>(parent->get_ref<const std::string&>())
                                         : std::nullopt);
  } else if (op == "rename") {
    if (const json::Value* title = member("title")) {
      mirrored = replica_rows::rename(*db, kind, target_id, title->get_ref<const std::string&>());
    }
  } else if (op == "delete") {
    mirrored = replica_rows::set_deleted(*db, kind, target_id, true);
  }
  // Leaving without a commit also undoes the insert above.
  if (!mirrored) return make_unexpected(mirrored.error());
  if (auto committed = tx->commit(); !committed) return make_unexpected(committed.error());
  return seq;
}

expected<std::optional<OutboxEntry>, StoreError> Store::outbox_next_due(int64_t now) {
  auto db = connection();
  // The subquery looks for an earlier entry of the same object in whatever state, so one that is
  // backing off or failed holds back its successors. If seq 1 waits until 102, seq 2 of that
  // object is not offered at 101 even though it is due, while another object's entry can be.
  auto rows = query(*db,
                    "WHERE o.state='pending' AND o.next_attempt_at <= ?1 AND NOT EXISTS (SELECT 1 FROM outbox p "
                    "WHERE p.kind=o.kind AND p.target_id=o.target_id AND p.seq < o.seq) ORDER BY o.seq ASC LIMIT 1",
                    now);
  if (!rows) return make_unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

expected<void, StoreError> Store::outbox_record_attempt(int64_t seq, std::string_view error, int64_t now) {
  // The read and the update are one write transaction, so the entry cannot vanish between them, the call
  // never reports a failure as recorded when it was not, and it waits out another writer as every write does
  // (a read that turns into a write would fail at once on a snapshot another writer made stale).
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  std::optional<int64_t> attempts;
  {
    Statement read(*db, "SELECT attempts FROM outbox WHERE seq=?1");
    read.bind(seq);
    if (read.step()) attempts = read.integer(0);
    if (!read.ok()) return make_unexpected(read.error());
  }
  if (!attempts) return make_unexpected(not_found(seq));
  Statement update(*db, "UPDATE outbox SET attempts=attempts+1, last_error=?2, next_attempt_at=?3 WHERE seq=?1");
  // The delay uses the count from before the increment: a first failure at 100 finds 0 attempts
  // and sets the next try to 102. The state is not touched, so a failed entry stays failed.
  if (auto done = update.bind(seq, error, now + outbox_backoff_seconds(static_cast<uint32_t>(*attempts))).run();
      !done) {
    return done;
  }
  return tx->commit();
}

expected<void, StoreError> Store::outbox_mark_failed(int64_t seq, std::string_view error) {
  auto db = connection();
  Statement update(*db, "UPDATE outbox SET state='failed', last_error=?2 WHERE seq=?1");
  if (auto done = update.bind(seq, error).run(); !done) return done;
  // An UPDATE that matches no row is no SQL error, so the change count is what reveals a missing
  // seq.
  if (update.changes() == 0) return make_unexpected(not_found(seq));
  return {};
}

expected<void, StoreError> Store::outbox_retry_failed(int64_t seq, int64_t now) {
  auto db = connection();
  // The state condition makes this a silent no-op for a pending or missing entry, so a pending
  // entry keeps its attempts and its back-off.
  Statement update(*db,
                   "UPDATE outbox SET state='pending', attempts=0, last_error=NULL, next_attempt_at=?2 "
                   "WHERE seq=?1 AND state='failed'");
  return update.bind(seq, now).run();
}

expected<std::optional<OutboxEntry>, StoreError> Store::outbox_take(int64_t seq) {
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  auto entry = take(*db, seq);
  if (!entry) return entry;
  // The entry is handed out only once its removal is committed; if the commit fails, the caller
  // gets the error instead.
  if (auto committed = tx->commit(); !committed) return make_unexpected(committed.error());
  return entry;
}

expected<std::optional<OutboxEntry>, StoreError> Store::outbox_discard(int64_t seq) {
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  auto entry = take(*db, seq);
  if (!entry) return entry;
  // Only a delete is undone on the replica, by clearing its deleted mark. A discarded rename or
  // move leaves the title or parent as it was pushed. If clearing the mark fails, the entry stays
  // queued as well.
  if (*entry && (*entry)->op == "delete") {
    if (auto shown = replica_rows::set_deleted(*db, (*entry)->kind, (*entry)->target_id, false); !shown) {
      return make_unexpected(shown.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return make_unexpected(committed.error());
  return entry;
}

// Succeeds for a missing seq too, and leaves the replica alone.
expected<void, StoreError> Store::outbox_delete(int64_t seq) {
  auto db = connection();
  Statement del(*db, "DELETE FROM outbox WHERE seq=?1");
  return del.bind(seq).run();
}

expected<uint32_t, StoreError> Store::outbox_count() {
  auto db = connection();
  // Failed entries count as well, not just those still to be sent.
  Statement count(*db, "SELECT count(*) FROM outbox");
  int64_t n = count.step() ? count.integer(0) : 0;
  return count.result(static_cast<uint32_t>(n));
}

expected<std::vector<OutboxEntry>, StoreError> Store::outbox_list() {
  auto db = connection();
  return query(*db, "ORDER BY seq ASC");
}

expected<std::vector<OutboxEntry>, StoreError> Store::outbox_list_failed() {
  auto db = connection();
  return query(*db, "WHERE state='failed' ORDER BY seq ASC");
}

}  // namespace mavren::store
