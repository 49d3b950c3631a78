// Recordings and their tracks.
#include <algorithm>
#include <iterator>
#include <span>
#include <string>

#include "store/store.h"
#include "store/store_guard.h"

namespace mavren::store {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// read_recording_row picks these columns by position, 0 for id up to 11 for folder_id, so a column
// added or moved here has to be moved there too. The trailing space lets a WHERE clause follow
// directly.
constexpr std::string_view kSelect =
    "SELECT id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path, size_bytes, error, "
    "folder_id FROM recording ";
// The ownership rule; with ?N bound to NULL only ownerless rows pass. It keeps off the owner index ("+"),
// which would have a listing sort every visible row before giving the first: a listing walks the index of
// its order instead, and gives its first rows at once.
constexpr std::string_view kVisible = "(+owner IS NULL OR +owner = ?1)";

// An absent text resets `to`, so nothing survives from the row read there before. A present one
// goes into the string already held, if there is one, which reuses its buffer.
void assign(std::optional<std::string>& to, std::optional<std::string_view> text) {
  if (!text) {
    to.reset();
  } else if (to) {
    to->assign(*text);
  } else {
    to.emplace(*text);
  }
}

// Reads the row into `r`, into the storage its texts already have.
void read_recording_row(Statement& row, Recording& r) {
  r.id.assign(row.text_view(0));
  r.title.assign(row.text_view(1));
  r.mode.assign(row.text_view(2));
  r.status = recording_status_from_row(row.text_view(3));
  r.started_at = row.integer(4);
  r.ended_at = row.optional_integer(5);
  // Writers cast these unsigned values to int64_t and this casts them back: 2^63 is stored as
  // -2^63 and reads as 2^63 again.
  r.duration_ms = static_cast<uint64_t>(row.integer(6));
  r.dir.assign(row.text_view(7));
  assign(r.mixed_path, row.optional_text_view(8));
  r.size_bytes = static_cast<uint64_t>(row.integer(9));
  assign(r.error, row.optional_text_view(10));
  // The tracks are not in this row. fill_tracks appends to the list, so tracks left from the part
  // before would end up under this recording.
  r.tracks.clear();
  assign(r.folder_id, row.optional_text_view(11));
}

// `first` is the column where the four track columns begin: 0 in tracks_of, 1 in fill_tracks,
// whose column 0 is the place in the part.
RecordingTrack read_track(Statement& row, int first) {
  return RecordingTrack{row.text(first), row.text(first + 1), row.u32_checked(first + 2),
                        static_cast<uint64_t>(row.integer(first + 3))};
}

// An id without tracks, or without a recording, gives an empty list and not an error.
expected<std::vector<RecordingTrack>, StoreError> tracks_of(Connection& db, std::string_view id) {
  return sqlite::select_all(
      db, "SELECT source, path, sample_rate, samples FROM recording_track WHERE recording_id=?1 ORDER BY source ASC",
      [](Statement& row) { return read_track(row, 0); }, id);
}

// The part size used by query(), and so the most ids it puts into one tracks query. Callers of the
// listing in parts choose their own.
constexpr std::size_t kTracksPart = 1000;

// Fills in the tracks of `rows` (one part of a listing) from one query over their ids, each track found by
// its recording's place in the part.
expected<void, StoreError> fill_tracks(Connection& db, std::span<Recording> rows) {
  // The ids travel as one JSON array in one bound parameter, so the SQL text is the same for any
  // number of rows. Rows "a" and "b" give ["a","b"], and json_each numbers them 0 and 1, their
  // indexes in `rows`.
  std::string ids = "[";
  json::TextWriter writer(ids);
  for (const auto& r : rows) {
    if (ids.size() > 1) ids += ',';
    writer.text(r.id);
  }
  ids += ']';
  // Each recording's few tracks are put in order below: an ORDER BY here would sort all of the part's tracks,
  // in memory of its own, for every part.
  Statement tracks(db, "SELECT part.key, track.source, track.path, track.sample_rate, track.samples "
                       "FROM json_each(?1) AS part JOIN recording_track AS track ON track.recording_id = part.value");
  tracks.bind(ids);
  while (tracks.step()) {
    const auto at = static_cast<std::size_t>(tracks.integer(0));
    if (at < rows.size()) rows[at].tracks.push_back(read_track(tracks, 1));
  }
  // step() also stops on a failure. Without this check a broken read would pass for recordings
  // with fewer tracks.
  if (!tracks.ok()) return tracks.status();
  for (auto& r : rows) {
    // A recording has at most one track per source, by the table's primary key, so there are no
    // ties and an unstable sort gives one definite order.
    std::sort(r.tracks.begin(), r.tracks.end(),
              [](const RecordingTrack& a, const RecordingTrack& b) { return a.source < b.source; });
  }
  return {};
}

// Runs a recordings SELECT (kSelect + `where` + `order`, bound to `args`) and hands `each` the rows in parts
// of up to `part_size`, each part with its tracks filled in by one more query rather than one per recording.
// The rows of a part are read into those of the one before.
template <class... Args>
expected<void, StoreError> query_in_parts(Connection& db, std::string_view where, std::string_view order,
                                          std::size_t part_size, const Store::PartSink& each, const Args&... args) {
  Statement select(db, std::string(kSelect) + std::string(where) + " " + std::string(order));
  select.bind(args...);
  // At least one slot, since `part[filled++]` below would write past an empty vector if part_size
  // were 0.
  std::vector<Recording> part(std::max<std::size_t>(part_size, 1));
  std::size_t filled = 0;
  // Passes on just the filled slots, so the last part can be shorter: five rows in parts of two
  // arrive as 2, 2 and 1. The sink may move the rows away, because read_recording_row assigns
  // every member again, but it must not keep the span, whose storage is refilled after it returns.
  auto hand_over = [&]() -> expected<void, StoreError> {
    const std::span<Recording> rows(part.data(), filled);
    if (auto found = fill_tracks(db, rows); !found) return found;
    each(rows);
    filled = 0;
    return {};
  };
  while (select.step()) {
    read_recording_row(select, part[filled++]);
    if (filled < part.size()) continue;
    if (auto handed = hand_over(); !handed) return handed;
  }
  // Parts handed over before a failure stay handed over, so an error here does not mean that the
  // sink saw nothing.
  if (!select.ok()) return select.status();
  // With no rows at all the sink is not called, not even with an empty part.
  if (filled > 0) return hand_over();
  return {};
}

template <class... Args>
expected<std::vector<Recording>, StoreError> query(Connection& db, std::string_view where, std::string_view order,
                                                   const Args&... args) {
  // In parts too: the tracks of a thousand ids are found faster than those of all rows at once.
  std::vector<Recording> out;
  // The rows are moved out of the reused part. If a later part fails, `out` is dropped and the
  // caller gets the error alone, not a partial list.
  auto listed = query_in_parts(
      db, where, order, kTracksPart,
      [&out](std::span<Recording> part) { std::move(part.begin(), part.end(), std::back_inserter(out)); },
      args...);
  if (!listed) return make_unexpected(listed.error());
  return out;
}

// Keeps the two kinds of nothing apart: a failed query stays an error, while an empty result is a
// success holding nullopt.
expected<std::optional<Recording>, StoreError> first(expected<std::vector<Recording>, StoreError> rows) {
  if (!rows) return make_unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Runs a single-row UPDATE; NotFound(id) when it matched no row.
template <class... Args>
expected<void, StoreError> update_one(Connection& db, std::string_view id, std::string_view sql,
                                      const Args&... args) {
  Statement update(db, sql);
  // The id is bound as ?1, so the caller's SQL numbers its own values from ?2.
  update.bind(id, args...);
  if (auto done = update.run(); !done) return done;
  // SQLite counts the rows the WHERE clause matched, even if the new values equal the old ones.
  // Renaming to the same title is therefore not a NotFound.
  if (update.changes() == 0) return make_unexpected(StoreError::NotFound(std::string(id)));
  return {};
}

}  // namespace

expected<void, StoreError> Store::insert_recording(const NewRecording& recording, UserId owner) {
  auto db = connection();
  // A row starts in status 'recording'. An absent owner is stored as NULL, which kVisible lets
  // every user see.
  Statement insert(*db,
                   "INSERT INTO recording (id, title, mode, status, started_at, dir, owner) "
                   "VALUES (?1, ?2, ?3, 'recording', ?4, ?5, ?6)");
  insert.bind(recording.id, recording.title, recording.mode, recording.started_at, recording.dir, owner);
  return insert.run();
}

expected<void, StoreError> Store::finalize_recording(std::string_view id, const FinishedRecording& finished) {
  auto db = connection();
  // The row update, the removal of old tracks and the new inserts take effect together. Each early
  // return below leaves without commit(), and the transaction is rolled back.
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return make_unexpected(tx.error());
  // This comes first so that an unknown id ends in NotFound before any track is touched. It also
  // clears the error of an earlier failure.
  auto updated = update_one(*db, id,
                            "UPDATE recording SET status='ready', ended_at=?2, duration_ms=?3, mixed_path=?4, "
                            "size_bytes=?5, error=NULL WHERE id=?1",
                            finished.ended_at, static_cast<int64_t>(finished.duration_ms), finished.mixed_path,
                            static_cast<int64_t>(finished.size_bytes));
  if (!updated) return updated;
  // Old tracks go before the new ones are inserted, or finalizing twice with the same source would
  // break the primary key.
  Statement clear(*db, "DELETE FROM recording_track WHERE recording_id=?1");
  if (auto done = clear.bind(id).run(); !done) return done;
  for (const auto& t : finished.tracks) {
    Statement insert(*db,
                     "INSERT INTO recording_track (recording_id, source, path, sample_rate, samples) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)");
    insert.bind(id, t.source, t.path, t.sample_rate, static_cast<int64_t>(t.samples));
    if (auto done = insert.run(); !done) return done;
  }
  return tx->commit();
}

expected<void, StoreError> Store::set_recording_status(std::string_view id, RecordingStatus status,
                                                       std::optional<std::string_view> error) {
  auto db = connection();
  // An absent error writes NULL, so a status change without a text erases the previous one.
  return update_one(*db, id, "UPDATE recording SET status=?2, error=?3 WHERE id=?1", to_string(status), error);
}

expected<bool, StoreError> Store::change_recording_status(std::string_view id, RecordingStatus from,
                                                          RecordingStatus to, std::optional<std::string_view> error) {
  auto db = connection();
  // The expected status is tested in the UPDATE itself, so of two callers starting from the same
  // `from` only one can succeed in moving the row on. False means either that the status differed
  // or that there is no such id.
  Statement update(*db, "UPDATE recording SET status=?3, error=?4 WHERE id=?1 AND status=?2");
  update.bind(id, to_string(from), to_string(to), error);
  if (auto done = update.run(); !done) return make_unexpected(done.error());
  return update.changes() > 0;
}

expected<void, StoreError> Store::set_mixed_file(std::string_view id, std::string_view mixed_path,
                                                 uint64_t size_bytes) {
  auto db = connection();
  return update_one(*db, id, "UPDATE recording SET mixed_path=?2, size_bytes=?3 WHERE id=?1", mixed_path,
                    static_cast<int64_t>(size_bytes));
}

expected<void, StoreError> Store::rename_recording(std::string_view id, std::string_view title) {
  auto db = connection();
  return update_one(*db, id, "UPDATE recording SET title=?2 WHERE id=?1", title);
}

expected<void, StoreError> Store::set_recording_folder(std::string_view id,
                                                       std::optional<std::string_view> folder_id) {
  auto db = connection();
  return update_one(*db, id, "UPDATE recording SET folder_id=?2 WHERE id=?1", folder_id);
}

expected<void, StoreError> Store::delete_recording(std::string_view id) {
  auto db = connection();
  // Deleting an id that is not there succeeds, as the number of changed rows is not looked at.
  Statement del(*db, "DELETE FROM recording WHERE id=?1");
  return del.bind(id).run();
}

expected<void, StoreError> Store::delete_tracks(std::string_view id) {
  auto db = connection();
  // Removes the track rows only; the recording's row and the files they name are left as they are.
  Statement del(*db, "DELETE FROM recording_track WHERE recording_id=?1");
  return del.bind(id).run();
}

expected<std::optional<Recording>, StoreError> Store::get_recording(std::string_view id) {
  auto db = connection();
  return first(query(*db, "WHERE id=?1", "", id));
}

expected<std::optional<Recording>, StoreError> Store::get_recording_for_owner(std::string_view id, UserId user) {
  auto db = connection();
  // kVisible refers to the user as ?1, so the user is bound first and the id is ?2.
  return first(query(*db, std::string("WHERE ") + std::string(kVisible) + " AND id=?2", "", user, id));
}

expected<void, StoreError> Store::ensure_recording_owned(std::string_view id, UserId user) {
  auto db = connection();
  // The same rule as get_recording_for_owner, without loading the row. Someone else's recording
  // and a missing one give the same NotFound, so the answer does not reveal which it was.
  Statement exists(*db, std::string("SELECT EXISTS (SELECT 1 FROM recording WHERE ") + std::string(kVisible) +
                            " AND id=?2)");
  exists.bind(user, id);
  bool found = exists.step() && exists.integer(0) != 0;
  // Checked before `found`, because a failed step also leaves `found` false and would be reported
  // as NotFound.
  if (!exists.ok()) return make_unexpected(exists.error());
  if (!found) return make_unexpected(StoreError::NotFound(std::string(id)));
  return {};
}

expected<std::vector<Recording>, StoreError> Store::list_recordings() {
  auto db = connection();
  return query(*db, "", "ORDER BY started_at DESC");
}

expected<std::vector<Recording>, StoreError> Store::list_recordings_for_owner(UserId user) {
  auto db = connection();
  return query(*db, std::string("WHERE ") + std::string(kVisible), "ORDER BY started_at DESC", user);
}

expected<void, StoreError> Store::list_recordings_for_owner(UserId user, std::size_t part_size,
                                                           const PartSink& each) {
  auto db = connection();
  // The sink runs while the SELECT is still open and `db` is still held, so a slow sink prolongs
  // both.
  return query_in_parts(*db, std::string("WHERE ") + std::string(kVisible), "ORDER BY started_at DESC", part_size,
                        each, user);
}

expected<std::vector<Recording>, StoreError> Store::list_unfinished_recordings() {
  auto db = connection();
  // Covers all owners. Rows in 'recovering' are left out; list_recovering_for_owner lists those.
  return query(*db, "WHERE status IN ('recording', 'finalizing')", "ORDER BY started_at ASC");
}

expected<std::vector<Recording>, StoreError> Store::list_ready_unconverted(std::string_view converted_name) {
  auto db = connection();
  // The path's last component, compared by its characters: neither LIKE's case folding nor GLOB's patterns.
  return query(*db,
               "WHERE status='ready' AND mixed_path IS NOT NULL AND mixed_path <> ?1 AND "
               "substr(mixed_path, -length(?1) - 1) <> '/' || ?1",
               "ORDER BY started_at DESC", converted_name);
}

expected<std::vector<Recording>, StoreError> Store::list_recovering_for_owner(UserId user) {
  auto db = connection();
  return query(*db, std::string("WHERE status='recovering' AND ") + std::string(kVisible), "ORDER BY started_at ASC",
               user);
}

expected<uint64_t, StoreError> Store::claim_ownerless_recordings(std::string_view user) {
  auto db = connection();
  // Rows that have an owner are not touched, so a second claim finds nothing and returns 0.
  Statement claim(*db, "UPDATE recording SET owner=?1 WHERE owner IS NULL");
  if (auto done = claim.bind(user).run(); !done) return make_unexpected(done.error());
  return static_cast<uint64_t>(claim.changes());
}

expected<std::vector<RecordingTrack>, StoreError> Store::load_tracks(std::string_view id) {
  auto db = connection();
  return tracks_of(*db, id);
}

}  // namespace mavren::store
