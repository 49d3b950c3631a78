// The audio-cache index: which cloud audio files are cached, and which to evict first.
#include "store/store.h"
#include "store/store_guard.h"

namespace mavren::store {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// The column order is what `read_audio_cache_row` indexes by number, so change both together.
constexpr std::string_view kSelect =
    "SELECT file_id, path, size_bytes, created_at, last_access FROM audio_cache";

AudioCacheEntry read_audio_cache_row(Statement& row) {
  AudioCacheEntry e;
  e.file_id = row.text(0);
  e.path = row.text(1);
  e.size_bytes = row.integer(2);
  e.created_at = row.integer(3);
  e.last_access = row.integer(4);
  return e;
}

template <class... Args>
expected<std::vector<AudioCacheEntry>, StoreError> query(Connection& db, std::string_view clause,
                                                         const Args&... args) {
  return sqlite::select_all(db, std::string(kSelect) + std::string(clause), read_audio_cache_row, args...);
}

expected<int64_t, StoreError> total(Connection& db) {
  // SUM over no rows is NULL; COALESCE turns that into 0 for an empty cache.
  Statement sum(db, "SELECT COALESCE(SUM(size_bytes), 0) FROM audio_cache");
  int64_t value = sum.step() ? sum.integer(0) : 0;
  return sum.result(value);
}

}  // namespace

expected<std::optional<AudioCacheEntry>, StoreError> Store::audio_cache_touch(std::string_view file_id,
                                                                              int64_t now) {
  auto db = connection();
  auto rows = query(*db, " WHERE file_id=?1", file_id);
  if (!rows) return make_unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  // The row was read before this update, so the returned entry still holds the old access time and
  // is patched by hand below.
  Statement update(*db, "UPDATE audio_cache SET last_access=?2 WHERE file_id=?1");
  if (auto done = update.bind(file_id, now).run(); !done) return make_unexpected(done.error());
  AudioCacheEntry entry = std::move(rows->front());
  entry.last_access = now;
  return entry;
}

expected<void, StoreError> Store::audio_cache_put(std::string_view file_id, std::string_view path,
                                                  int64_t size_bytes, int64_t now) {
  auto db = connection();
  // ?4 fills both times of a new row. On a conflict created_at is left out of the update: a put at
  // 100 and another at 200 leave created_at 100 and last_access 200.
  Statement upsert(*db,
                   "INSERT INTO audio_cache (file_id, path, size_bytes, created_at, last_access) "
                   "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT(file_id) DO UPDATE SET path=excluded.path, "
                   "size_bytes=excluded.size_bytes, last_access=excluded.last_access");
  return upsert.bind(file_id, path, size_bytes, now).run();
}

// Sums the sizes, then deletes rows in eviction order until the running total fits the budget.
// This removes index rows only; the returned entries carry the paths of the files they stood for.
expected<std::vector<AudioCacheEntry>, StoreError> Store::audio_cache_evict(uint64_t budget,
                                                                            std::optional<std::string_view> keep) {
  auto db = connection();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  auto sum = total(*db);
  if (!sum) return make_unexpected(sum.error());
  auto remaining = static_cast<uint64_t>(*sum);
  std::vector<AudioCacheEntry> removed;
  if (remaining > budget) {
    auto entries = query(*db, " ORDER BY last_access ASC, created_at ASC");
    if (!entries) return make_unexpected(entries.error());
    for (auto& e : *entries) {
      // Tested before each deletion, so no more goes than needed: three entries of 50 with a
      // budget of 60 run 150, 100, 50 and leave the third.
      if (remaining <= budget) break;
      // The spared entry still counts towards the total, so the loop may end above the budget, and
      // the call succeeds all the same.
      if (keep && e.file_id == *keep) continue;
      Statement del(*db, "DELETE FROM audio_cache WHERE file_id=?1");
      // Returning here leaves the transaction uncommitted, so rows deleted earlier in the loop
      // come back.
      if (auto done = del.bind(e.file_id).run(); !done) return make_unexpected(done.error());
      auto size = static_cast<uint64_t>(e.size_bytes);
      // The total is unsigned, so the subtraction is clamped at 0 instead of wrapping to a huge
      // value that would keep the eviction going.
      remaining = size >= remaining ? 0 : remaining - size;
      removed.push_back(std::move(e));
    }
  }
  if (auto committed = tx->commit(); !committed) return make_unexpected(committed.error());
  return removed;
}

expected<int64_t, StoreError> Store::audio_cache_total() {
  auto db = connection();
  return total(*db);
}

// Deleting an id that is not in the index succeeds too.
expected<void, StoreError> Store::audio_cache_delete(std::string_view file_id) {
  auto db = connection();
  Statement del(*db, "DELETE FROM audio_cache WHERE file_id=?1");
  return del.bind(file_id).run();
}

}  // namespace mavren::store
