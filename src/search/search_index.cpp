/*
 * Keeps documents in one SQLite database per folder and ranks matches with BM25. A single writer
 * connection gathers changes in an open transaction until a commit publishes them, while searches
 * borrow separate connections that see committed data only. A document has the same row number in
 * docs and docs_text, so both tables must change together; triggers keep the totals that ranking
 * needs. A search sends its terms to FTS5 as one MATCH, gets back which fields hold each term,
 * scores the rows and reads stored text just for the best ones.
 */
#include "search/search_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include "search/analyzer.h"
#include "search/sqlite_db.h"

namespace mavren::search {
namespace {

// The same number stands as a literal at the end of kSchema and of kFromVersion1, so all three
// have to move together, and prepare_schema needs a step for each older version it is to accept.
constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;
// The usual BM25 parameters: kK1 limits how much repeated tokens add, kB sets how strongly a
// field's length counts, from 0 for not at all to 1 for fully.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr const char* kDatabaseFile = "index.db";
constexpr const char* kLockFile = "lock";

// The FTS5 table keeps which field holds each token but no positions or frequencies, and no per-row sizes:
// the side table `docs` holds the key and the field lengths, `totals` their sums over live documents.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE docs (
  doc INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  title_len INTEGER NOT NULL,
  body_len INTEGER NOT NULL,
  digest INTEGER,
  UNIQUE (kind, id));
CREATE TABLE totals (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  docs INTEGER NOT NULL,
  title_len INTEGER NOT NULL,
  body_len INTEGER NOT NULL);
INSERT INTO totals VALUES (1, 0, 0, 0);
CREATE TRIGGER docs_added AFTER INSERT ON docs BEGIN
  UPDATE totals SET docs = docs + 1, title_len = title_len + new.title_len, body_len = body_len + new.body_len;
END;
CREATE TRIGGER docs_removed AFTER DELETE ON docs BEGIN
  UPDATE totals SET docs = docs - 1, title_len = title_len - old.title_len, body_len = body_len - old.body_len;
END;
CREATE VIRTUAL TABLE docs_terms USING fts5vocab(docs_text, 'col');
PRAGMA user_version = 2;
)sql";

// Version 1 kept no digests: its documents read as changed, so the first comparison refills the index.
constexpr std::string_view kFromVersion1 = R"sql(
ALTER TABLE docs ADD COLUMN digest INTEGER;
PRAGMA user_version = 2;
)sql";

// FNV-1a over the title's length, the title and the body: what a document's digest is made of. Stable across
// runs and builds, as digests are kept on disk.
int64_t digest_of(const SearchDoc& doc) {
  // Kind and id are left out because holds_exactly compares them directly.
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&](std::string_view bytes) {
    // Reading the bytes as unsigned keeps the hash the same on platforms where char is signed and
    // where it is not.
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  };
  uint64_t title_size = doc.title.size();
  char size_bytes[8];
  // Shifting writes the lowest byte first on any machine. The length marks where the title ends:
  // without it title "ab" with body "c" would hash like title "a" with body "bc".
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<char>(title_size >> (8 * i));
  mix(std::string_view(size_bytes, 8));
  mix(doc.title);
  mix(doc.body);
  // SQLite integers are signed 64-bit, so the bits are kept and about half the digests read as
  // negative numbers.
  return static_cast<int64_t>(hash);
}

// Made anew by `clear` too: dropping it is far cheaper than deleting its rows one by one. 'hashsize' is the
// writer's memory budget for pending index data, in bytes.
constexpr std::string_view kTextTable = R"sql(
CREATE VIRTUAL TABLE docs_text USING fts5(title, body, tokenize = 'ngram12', detail = column, columnsize = 0);
INSERT INTO docs_text (docs_text, rank) VALUES ('hashsize', 15000000);
)sql";

// ---- The analyzer as an FTS5 tokenizer ----

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance;  // stateless: any non-null handle will do
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

// tokenizer_create hands out a static object, so there is nothing to release.
void tokenizer_delete(Fts5Tokenizer*) {}

// FTS5 calls this for documents and for query terms alike. It also runs the stored text through
// here again to find the entries of a row being deleted, so the same text must give the same
// tokens as on the day it was inserted; a change to the analyzer needs a rebuilt index.
int tokenize(Fts5Tokenizer*, void* context, int flags, const char* text, int length,
             int (*token)(void*, int, const char*, int, int, int)) {
  std::string_view source(text ? text : "", length > 0 ? static_cast<std::size_t>(length) : 0);
  // Query terms arrive already cut and lower-cased: each quoted term is one token as it stands.
  if (flags & FTS5_TOKENIZE_QUERY) {
    // Cutting "ab" again would give "a", "ab" and "b", a phrase of three tokens, and FTS5 cannot
    // match such phrases in a table with detail = column.
    return source.empty() ? SQLITE_OK : token(context, 0, source.data(), length, 0, length);
  }
  int rc = SQLITE_OK;
  // LoweredText allocates, and an exception must not travel through SQLite's C code, so running
  // out of memory becomes a result code.
  try {
    for_each_ngram12(source, [&](std::string_view t, int begin, int end) {
      // A failing callback code stops the walk through the false answer and is then returned to
      // FTS5 unchanged.
      rc = token(context, 0, t.data(), static_cast<int>(t.size()), begin, end);
      return rc == SQLITE_OK;
    });
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return rc;
}

fts5_tokenizer kTokenizer = {tokenizer_create, tokenizer_delete, tokenize};

// ngram12_columns(table): one byte per phrase of the MATCH, bit 0 set when the title holds it, bit 1 the body.
void phrase_columns(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
  // quoted_match writes one phrase per term in order, so byte i of the result belongs to terms[i]
  // in search_on.
  int phrases = api->xPhraseCount(fts);
  std::string masks(static_cast<std::size_t>(std::max(phrases, 0)), '\0');
  for (int i = 0; i < phrases; ++i) {
    Fts5PhraseIter iter;
    int column = -1;
    int rc = api->xPhraseFirstColumn(fts, i, &iter, &column);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(result, rc);
      return;
    }
    // A negative column means the phrase has no further column. Title is column 0 and body column
    // 1, so a phrase found in both leaves 1 | 2 = 3.
    for (; column >= 0; api->xPhraseNextColumn(fts, &iter, &column)) {
      masks[static_cast<std::size_t>(i)] = static_cast<char>(masks[static_cast<std::size_t>(i)] | (1 << column));
    }
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because masks dies on return.
  sqlite3_result_blob(result, masks.data(), static_cast<int>(masks.size()), SQLITE_TRANSIENT);
}

// Tokenizers and auxiliary functions belong to one connection, so the writer and each reader must
// pass through here before they touch docs_text.
expected<void, std::string> register_analyzer(sqlite::Db& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.raw(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return make_unexpected(db.last_error());
  }
  // FTS5 hands out its API by writing through a pointer bound under exactly this type name.
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  // The step's result is not needed: if the call fails, api stays null and the check after
  // finalize reports it.
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) return make_unexpected(std::string("this SQLite has no usable FTS5"));
  if (api->xCreateTokenizer(api, "ngram12", nullptr, &kTokenizer, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "ngram12_columns", nullptr, phrase_columns, nullptr) != SQLITE_OK) {
    return make_unexpected(db.last_error());
  }
  return {};
}

expected<sqlite::Db, std::string> open_connection(const std::filesystem::path& file) {
  auto db = sqlite::Db::open(file, kBusyTimeoutMs);
  if (!db) return db;
  if (auto registered = register_analyzer(*db); !registered) return make_unexpected(registered.error());
  return db;
}

// Creates the schema in an empty database; answers an error for a database that is not an index of ours.
expected<void, std::string> prepare_schema(sqlite::Db& db) {
  // Answers 0 when the statement yields no row, and an error only when the statement itself
  // failed.
  auto read_number = [&](std::string_view sql) -> expected<int64_t, std::string> {
    sqlite::Stmt stmt(db, sql);
    int64_t value = stmt.step() ? stmt.integer(0) : 0;
    if (!stmt.ok()) return make_unexpected(stmt.error());
    return value;
  };
  // A new SQLite file reads as version 0, and so does a foreign database that never set the
  // number; counting its objects tells the two apart.
  auto found = read_number("PRAGMA user_version");
  if (!found) return make_unexpected(found.error());
  if (*found == kSchemaVersion) return {};
  if (*found == 1) {
    // The added column and the new version number are committed together, so an interrupted step
    // leaves a plain version 1 to try again.
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
    if (auto moved = db.exec(kFromVersion1); !moved) {
      (void)db.exec("ROLLBACK");
      return moved;
    }
    return db.exec("COMMIT");
  }
  if (*found != 0) return make_unexpected("unknown index format version " + std::to_string(*found));
  auto objects = read_number("SELECT count(*) FROM sqlite_master");
  if (!objects) return make_unexpected(objects.error());
  if (*objects != 0) return make_unexpected(std::string("the folder holds a database that is not an index"));
  // The journal mode cannot be switched to WAL inside a transaction, so this comes before BEGIN.
  // The mode is stored in the file, which is why the other paths do not set it.
  if (auto wal = db.exec("PRAGMA journal_mode = WAL"); !wal) return wal;
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return begun;
  // The version number is the last statement of kSchema and shares the transaction with the
  // tables, so no reader finds version 2 without its tables.
  if (auto created = db.exec(kTextTable).and_then([&] { return db.exec(kSchema); }); !created) {
    (void)db.exec("ROLLBACK");
    return created;
  }
  return db.exec("COMMIT");
}

// Joins the terms into an FTS5 query; phrases side by side mean AND. Quoting keeps punctuation
// from being read as query syntax, and a quote inside a term is doubled: the terms a" and "b
// become "a""" """b". The terms of "abc" only require "ab" and "bc" somewhere in the document, not
// next to each other.
std::string quoted_match(const std::vector<std::string>& terms) {
  std::string match;
  for (const std::string& term : terms) {
    if (!match.empty()) match += ' ';
    match += '"';
    for (char c : term) {
      if (c == '"') match += '"';
      match += c;
    }
    match += '"';
  }
  return match;
}

// The rarer the term, the larger the weight: of 10 documents, a term held by 1 gives ln(1 + 9.5 /
// 1.5), about 1.99, and one held by all 10 about 0.05. The added 1 keeps the result above zero
// even then.
double idf(int64_t docs, int64_t holding) {
  return std::log(1.0 + (static_cast<double>(docs - holding) + 0.5) / (static_cast<double>(holding) + 0.5));
}

// The BM25 weight of one matching token with frequency 1 in a field of `length` tokens.
double length_weight(int64_t length, double average) {
  // A field of average length gets 2.2 / 2.2 = 1, one twice as long 2.2 / 3.1, about 0.71. The
  // average is 0 when the field is empty in all documents, and the test avoids dividing by it.
  double ratio = average > 0 ? static_cast<double>(length) / average : 0.0;
  return (kK1 + 1.0) / (1.0 + kK1 * (1.0 - kB + kB * ratio));
}

}  // namespace

// The writing connection with its prepared statements. The statements are member initializers and
// cannot return an error, so open must ask status() before the writer is used.
struct SearchIndex::Writer {
  explicit Writer(sqlite::Db connection) : db(std::move(connection)) {}

  expected<void, std::string> status() const {
    for (const sqlite::Stmt* s : {&delete_doc, &delete_text, &insert_doc, &insert_text}) {
      if (!s->ok()) return make_unexpected(s->error());
    }
    return {};
  }

  // Declared ahead of the statements because they are prepared on it, and because members are
  // destroyed in reverse order: the statements go first, then the connection.
  sqlite::Db db;
  // RETURNING hands back the row number, the only link to the matching row of docs_text.
  sqlite::Stmt delete_doc{db, "DELETE FROM docs WHERE kind = ?1 AND id = ?2 RETURNING doc"};
  sqlite::Stmt delete_text{db, "DELETE FROM docs_text WHERE rowid = ?1"};
  sqlite::Stmt insert_doc{db, "INSERT INTO docs (kind, id, title_len, body_len, digest) VALUES (?1, ?2, ?3, ?4, ?5)"};
  sqlite::Stmt insert_text{db, "INSERT INTO docs_text (rowid, title, body) VALUES (?1, ?2, ?3)"};
};

expected<std::shared_ptr<SearchIndex>, SearchError> SearchIndex::open(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The second look at ec separates "it is not a directory" from "the question could not be
  // answered", whose own error is kept.
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return make_unexpected(SearchError::from_io(ec));

  // One writer per folder: flock belongs to the open file description, so a second handle in this very
  // process is refused as well as one in another process.
  int lock_fd = ::open((folder / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return make_unexpected(SearchError::index(std::string("index lock file: ") + std::strerror(errno)));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since close may overwrite errno.
    int error = errno;
    ::close(lock_fd);
    return make_unexpected(SearchError::index(error == EWOULDBLOCK
                                                  ? std::string("the index folder is in use by another writer")
                                                  : std::string("index lock: ") + std::strerror(error)));
  }
  // Until the SearchIndex exists nothing else owns the lock descriptor, so each failure up to that
  // point has to go through here to give the folder free.
  auto fail = [&](const std::string& text) {
    ::close(lock_fd);
    return make_unexpected(SearchError::index(text));
  };

  const std::filesystem::path file = folder / kDatabaseFile;
  // SQLite takes an empty file for a new database; here it is what is left of a lost index, and an index
  // that silently starts empty would never be filled again.
  if (std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) == 0 && !ec) {
    return fail("the index file is empty");
  }
  auto db = open_connection(file);
  if (!db) return fail(db.error());
  if (auto ready = prepare_schema(*db); !ready) return fail(ready.error());
  auto writer = std::make_unique<Writer>(std::move(*db));
  if (auto prepared = writer->status(); !prepared) return fail(prepared.error());

  // From here on the index owns the descriptor and its destructor closes it; calling fail after
  // this line would close it twice.
  std::shared_ptr<SearchIndex> index(new SearchIndex(file, lock_fd, std::move(writer)));
  // One reader now, so a database that cannot be read fails here rather than at the first search.
  auto reader = index->open_reader();
  if (!reader) return make_unexpected(SearchError::index(reader.error()));
  index->idle_readers_.push_back(std::move(*reader));
  return index;
}

// Tries the lock without waiting. There is no O_CREAT, so asking about a folder that was never
// opened leaves no lock file behind, and a lock file that cannot be opened counts as not in use.
bool index_folder_in_use(const std::filesystem::path& folder) {
  int fd = ::open((folder / kLockFile).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Only EWOULDBLOCK means that another handle holds the lock; any other flock failure answers
  // false.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the lock this probe may have taken
  return held;
}

SearchIndex::SearchIndex(std::filesystem::path file, int lock_fd, std::unique_ptr<Writer> writer)
    : file_(std::move(file)), lock_fd_(lock_fd), writer_(std::move(writer)) {}

SearchIndex::~SearchIndex() {
  // Connections first (the writer's close rolls back whatever is pending), the folder lock last.
  idle_readers_.clear();
  writer_.reset();
  ::close(lock_fd_);
}

expected<std::unique_ptr<sqlite::Db>, std::string> SearchIndex::open_reader() const {
  auto db = open_connection(file_);
  if (!db) return make_unexpected(db.error());
  // With query_only set, SQLite refuses statements on this connection that would change the
  // database.
  if (auto readonly = db->exec("PRAGMA query_only = 1"); !readonly) return make_unexpected(readonly.error());
  // SQLite opens files lazily, so a real row is read to bring out an unreadable database now.
  sqlite::Stmt probe(*db, "SELECT docs FROM totals");
  probe.step();
  if (!probe.ok()) return make_unexpected(probe.error());
  return std::make_unique<sqlite::Db>(std::move(*db));
}

// The caller holds writer_mutex_. The first change after a commit opens the transaction and later
// ones join it; IMMEDIATE takes the write lock here, so a busy database shows up before anything
// was changed.
expected<void, std::string> SearchIndex::begin_pending() {
  if (writer_->db.in_transaction()) return {};
  return writer_->db.exec("BEGIN IMMEDIATE");
}

// Removes a document from both tables; a key that is not there is no error. Deleting the docs row
// also fires the trigger that takes its lengths out of totals.
expected<void, std::string> SearchIndex::remove_key(std::string_view kind, std::string_view id) {
  Writer& w = *writer_;
  std::vector<int64_t> removed;
  // Stepping to the end finishes this delete before docs_text is touched; UNIQUE (kind, id) means
  // at most one row comes back.
  w.delete_doc.reset().bind(1, kind).bind(2, id);
  while (w.delete_doc.step()) removed.push_back(w.delete_doc.integer(0));
  if (!w.delete_doc.ok()) return make_unexpected(w.delete_doc.error());
  for (int64_t doc : removed) {
    if (auto done = w.delete_text.reset().bind(1, doc).run(); !done) return done;
  }
  return {};
}

// An update is a delete and a fresh insert, so the document gets a new row in both tables. It can
// fail between its statements, so callers wrap it in a savepoint.
expected<void, std::string> SearchIndex::upsert_one(const SearchDoc& doc) {
  Writer& w = *writer_;
  if (auto removed = remove_key(doc.kind, doc.id); !removed) return removed;
  // The lengths are in tokens, not characters: "Ab c" has 4 characters and is stored as 2 * 4 - 1
  // = 7. They must count as the tokenizer does, since BM25 compares them with the averages from
  // totals.
  w.insert_doc.reset()
      .bind(1, doc.kind)
      .bind(2, doc.id)
      .bind(3, ngram12_token_count(analyzer_char_count(doc.title)))
      .bind(4, ngram12_token_count(analyzer_char_count(doc.body)))
      .bind(5, digest_of(doc));
  if (auto inserted = w.insert_doc.run(); !inserted) return inserted;
  // Read before the next insert, which would replace it; giving docs_text the same number is what
  // the joins in search_on rely on.
  int64_t row = sqlite3_last_insert_rowid(w.db.raw());
  return w.insert_text.reset().bind(1, row).bind(2, doc.title).bind(3, doc.body).run();
}

// Each change runs inside a savepoint, so a failing one leaves no half of itself pending.
template <class Change>
static expected<void, std::string> in_savepoint(sqlite::Db& db, Change&& change) {
  if (auto begun = db.exec("SAVEPOINT change"); !begun) return begun;
  auto done = change();
  // ROLLBACK TO undoes the change but leaves the savepoint open, so RELEASE has to follow. Changes
  // made earlier in the transaction stay pending.
  if (!done) {
    (void)db.exec("ROLLBACK TO change");
    (void)db.exec("RELEASE change");
    return done;
  }
  return db.exec("RELEASE change");
}

void SearchIndex::clear() {
  std::lock_guard lock(writer_mutex_);
  auto done = begin_pending().and_then([&] {
    return in_savepoint(writer_->db, [&] {
      // The delete fires docs_removed for each row, which brings totals back to zero. docs_terms
      // can stay, as it refers to docs_text by name and finds the new table.
      return writer_->db.exec("DELETE FROM docs; DROP TABLE docs_text").and_then([&] {
        return writer_->db.exec(kTextTable);
      });
    });
  });
  // There is no return value to carry the failure, so the first one is kept for commit_locked to
  // report.
  if (!done && !lost_change_) lost_change_ = done.error();
}

void SearchIndex::remove(std::string_view kind, std::string_view id) {
  std::lock_guard lock(writer_mutex_);
  auto done = begin_pending().and_then(
      [&] { return in_savepoint(writer_->db, [&] { return remove_key(kind, id); }); });
  if (!done && !lost_change_) lost_change_ = done.error();
}

expected<void, SearchError> SearchIndex::upsert(std::span<const SearchDoc> docs) {
  std::lock_guard lock(writer_mutex_);
  if (docs.empty()) return {};
  if (auto begun = begin_pending(); !begun) return make_unexpected(SearchError::index(begun.error()));
  for (const SearchDoc& doc : docs) {
    // On a failure the documents before this one stay pending and those after it are not tried;
    // the caller still decides whether to commit.
    auto done = in_savepoint(writer_->db, [&] { return upsert_one(doc); });
    if (!done) return make_unexpected(SearchError::index(done.error()));
  }
  return {};
}

expected<void, SearchError> SearchIndex::commit() {
  std::lock_guard lock(writer_mutex_);
  return commit_locked();
}

expected<void, SearchError> SearchIndex::replace_all(std::span<const SearchDoc> docs) {
  // The predicate never asks to stop, so the answer can only be true or an error and the bool
  // carries no news.
  if (auto replaced = replace_all_unless_stopped(docs, [] { return false; }); !replaced) {
    return make_unexpected(std::move(replaced.error()));
  }
  return {};
}

// Swaps the whole content in one commit, so readers see either the old documents or the new ones.
// `stopped` is asked once before any work and again before each document; false means that it gave
// up and the old content stands.
expected<bool, SearchError> SearchIndex::replace_all_unless_stopped(std::span<const SearchDoc> docs,
                                                                    const std::function<bool()>& stopped) {
  std::lock_guard lock(writer_mutex_);
  if (stopped()) return false;
  sqlite::Db& db = writer_->db;
  if (auto begun = begin_pending(); !begun) return make_unexpected(SearchError::index(begun.error()));
  // A transaction with earlier changes may already be open. The savepoint lets a stop or a failure
  // undo just the replacement and keep those changes pending.
  if (auto begun = db.exec("SAVEPOINT replace_all"); !begun) return make_unexpected(SearchError::index(begun.error()));
  auto filled = db.exec("DELETE FROM docs; DROP TABLE docs_text").and_then([&] { return db.exec(kTextTable); });
  bool gave_up = false;
  for (const SearchDoc& doc : docs) {
    if (!filled) break;
    if ((gave_up = stopped())) break;
    // No savepoint per document here, because a single failure undoes the whole replacement
    // anyway. If a key occurs twice in docs, the later document wins.
    filled = upsert_one(doc);
  }
  if (!filled || gave_up) {
    (void)db.exec("ROLLBACK TO replace_all");
    (void)db.exec("RELEASE replace_all");
    if (!filled) return make_unexpected(SearchError::index(filled.error()));
    return false;
  }
  if (auto released = db.exec("RELEASE replace_all"); !released) {
    return make_unexpected(SearchError::index(released.error()));
  }
  lost_change_.reset();  // a lost clear or delete is moot once everything was replaced
  // commit would lock writer_mutex_ a second time, so the variant for callers that hold it is
  // used.
  if (auto committed = commit_locked(); !committed) return make_unexpected(std::move(committed.error()));
  return true;
}

// The caller holds writer_mutex_. With nothing pending this succeeds without touching the
// database.
expected<void, SearchError> SearchIndex::commit_locked() {
  if (lost_change_) {
    // Committing now would publish a state that silently lacks a clear or delete.
    std::string text = std::move(*lost_change_);
    // Reported once: everything pending is rolled back, later upserts included, and the next batch
    // starts afresh.
    lost_change_.reset();
    // The failure may have been the BEGIN itself, in which case there is no transaction to roll
    // back.
    if (writer_->db.in_transaction()) (void)writer_->db.exec("ROLLBACK");
    return make_unexpected(SearchError::index(text));
  }
  if (!writer_->db.in_transaction()) return {};
  if (auto done = writer_->db.exec("COMMIT"); !done) return make_unexpected(SearchError::index(done.error()));
  // Readers see a commit with their next read transaction (write-ahead log): nothing to refresh here.
  return {};
}

// Lends one idle reader connection (or a new one) for the length of one search.
class SearchIndex::ReaderLease {
 public:
  // The mutex covers only taking a connection from the pool. With none idle, get() opens one
  // outside the lock, so a slow open does not hold up other searches and its error can be
  // returned.
  explicit ReaderLease(SearchIndex& index) : index_(index) {
    std::lock_guard lock(index_.readers_mutex_);
    if (!index_.idle_readers_.empty()) {
      db_ = std::move(index_.idle_readers_.back());
      index_.idle_readers_.pop_back();
    }
  }
  ~ReaderLease() {
    if (!db_) return;
    // search_on leaves its transaction open on each early return. Without this rollback the next
    // borrower's BEGIN would fail.
    if (db_->in_transaction()) (void)db_->exec("ROLLBACK");
    std::lock_guard lock(index_.readers_mutex_);
    index_.idle_readers_.push_back(std::move(db_));
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;

  expected<sqlite::Db*, std::string> get() {
    if (!db_) {
      auto opened = index_.open_reader();
      if (!opened) return make_unexpected(opened.error());
      db_ = std::move(*opened);
    }
    return db_.get();
  }

 private:
  SearchIndex& index_;
  std::unique_ptr<sqlite::Db> db_;
};

// Compares the committed index with docs by walking two sorted lists in step; changes still
// pending on the writer are not seen.
expected<bool, SearchError> SearchIndex::holds_exactly(std::span<const SearchDoc> docs) {
  // The order of the fields is the sort order and must match the ORDER BY below. The views point
  // into docs, which outlives them.
  struct Key {
    std::string_view kind;
    std::string_view id;
    int64_t digest;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> wanted;
  wanted.reserve(docs.size());
  for (const SearchDoc& doc : docs) wanted.push_back({doc.kind, doc.id, digest_of(doc)});
  // A key given twice in docs makes the answer false, as the table holds one row per key.
  std::sort(wanted.begin(), wanted.end());

  ReaderLease lease(*this);
  auto db = lease.get();
  if (!db) return make_unexpected(SearchError::index(db.error()));
  // Keys compare as bytes on both sides (SQLite's BINARY collation, std::string_view's compare).
  sqlite::Stmt held(**db, "SELECT kind, id, digest FROM docs ORDER BY kind, id");
  std::size_t matched = 0;
  bool same = true;
  while (same && held.step()) {
    // A row beyond the end of wanted is a surplus document and ends the walk. A null digest, left
    // by the upgrade from version 1, counts as a difference.
    same = matched < wanted.size() && wanted[matched].kind == held.bytes(0) && wanted[matched].id == held.bytes(1) &&
           !held.is_null(2) && wanted[matched].digest == held.integer(2);
    ++matched;
  }
  if (!held.ok()) return make_unexpected(SearchError::index(held.error()));
  // The count catches documents missing at the end: with 3 wanted and 2 rows held, each row
  // matches but matched stops at 2.
  return same && matched == wanted.size();
}

expected<std::vector<SearchHit>, SearchError> SearchIndex::search_documents(std::string_view query,
                                                                            std::size_t limit) {
  std::vector<std::string> terms = query_terms(query);
  // A blank query has no terms, and an empty MATCH is a syntax error to FTS5, so both cases end
  // here without borrowing a connection.
  if (limit == 0 || terms.empty()) return std::vector<SearchHit>{};
  ReaderLease lease(*this);
  auto db = lease.get();
  if (!db) return make_unexpected(SearchError::index(db.error()));
  auto hits = search_on(**db, query, terms, limit);
  if (!hits) return make_unexpected(SearchError::index(hits.error()));
  return std::move(*hits);
}

expected<std::vector<SearchHit>, std::string> SearchIndex::search_on(sqlite::Db& db, std::string_view query,
                                                                     const std::vector<std::string>& terms,
                                                                     std::size_t limit) {
  // One read transaction: counts, matches and stored fields all come from the same commit.
  if (auto begun = db.exec("BEGIN"); !begun) return make_unexpected(begun.error());

  sqlite::Stmt totals(db, "SELECT docs, title_len, body_len FROM totals");
  int64_t docs = 0;
  double average_title = 0;
  double average_body = 0;
  // Averages are tokens per document: 4 documents with 20 title tokens in all give 5. An empty
  // index skips the division and returns below.
  if (totals.step() && totals.integer(0) > 0) {
    docs = totals.integer(0);
    average_title = static_cast<double>(totals.integer(1)) / static_cast<double>(docs);
    average_body = static_cast<double>(totals.integer(2)) / static_cast<double>(docs);
  }
  if (!totals.ok()) return make_unexpected(totals.error());
  if (docs == 0) return std::vector<SearchHit>{};

  // idf of each term in each field, from the number of documents holding it there.
  struct FieldWeights {
    double title = 0;
    double body = 0;
  };
  // One entry per term position, so a word typed twice counts twice in the score, while by_term
  // makes sure its counts are read once.
  std::vector<FieldWeights> weights(terms.size());
  std::unordered_map<std::string_view, FieldWeights> by_term;
  sqlite::Stmt counts(db, "SELECT col, doc FROM docs_terms WHERE term = ?1");
  for (std::size_t k = 0; k < terms.size(); ++k) {
    auto [known, added] = by_term.try_emplace(terms[k]);
    if (added) {
      int64_t title_docs = 0;
      int64_t body_docs = 0;
      counts.reset().bind(1, terms[k]);
      // The vocabulary table has a row per term and column with the number of documents, so at
      // most two rows arrive; a field without the term has no row and stays at 0.
      while (counts.step()) {
        (counts.bytes(0) == "title" ? title_docs : body_docs) = counts.integer(1);
      }
      if (!counts.ok()) return make_unexpected(counts.error());
      // A term that no document holds: the conjunction matches nothing.
      if (title_docs == 0 && body_docs == 0) return std::vector<SearchHit>{};
      known->second = {title_docs ? idf(docs, title_docs) : 0.0, body_docs ? idf(docs, body_docs) : 0.0};
    }
    weights[k] = known->second;
  }

  struct Scored {
    double score;
    int64_t doc;
  };
  std::vector<Scored> scored;
  sqlite::Stmt match(db,
                     "SELECT docs_text.rowid, ngram12_columns(docs_text), d.title_len, d.body_len FROM docs_text "
                     "JOIN docs AS d ON d.doc = docs_text.rowid WHERE docs_text MATCH ?1");
  match.bind(1, quoted_match(terms));
  while (match.step()) {
    std::string_view masks = match.bytes(1);
    // The lengths belong to the row, not to the term, so both weights are worked out once per
    // document.
    double title_weight = length_weight(match.integer(2), average_title);
    double body_weight = length_weight(match.integer(3), average_body);
    double score = 0;
    for (std::size_t k = 0; k < terms.size() && k < masks.size(); ++k) {
      // Adds idf times length weight for each field that holds the term. A term in title and body
      // of average length adds the sum of its two idf values.
      if (masks[k] & 1) score += weights[k].title * title_weight;
      if (masks[k] & 2) score += weights[k].body * body_weight;
    }
    scored.push_back({score, match.integer(0)});
  }
  if (!match.ok()) return make_unexpected(match.error());

  // Only the first `count` places are sorted, which is cheaper than ordering all matches when the
  // limit is small.
  const std::size_t count = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count), scored.end(),
                    [](const Scored& a, const Scored& b) {
                      // Equal scores fall back to the row number, so the same index gives the same
                      // order each time.
                      return a.score != b.score ? a.score > b.score : a.doc < b.doc;
                    });

  std::vector<SearchHit> hits;
  hits.reserve(count);
  // Titles and bodies are read for the chosen rows only, not for each match.
  sqlite::Stmt fetch(db,
                     "SELECT d.kind, d.id, f.title, f.body FROM docs AS d JOIN docs_text AS f ON f.rowid = d.doc "
                     "WHERE d.doc = ?1");
  for (std::size_t i = 0; i < count; ++i) {
    fetch.reset().bind(1, scored[i].doc);
    if (!fetch.step()) return make_unexpected(fetch.ok() ? "document " + std::to_string(scored[i].doc) + " is gone"
                                                         : fetch.error());
    // The strings are copied because SQLite's column memory is gone after the next reset. A hit
    // may have an empty snippet, for example when the word stands only in the title.
    hits.push_back({std::string(fetch.bytes(0)), std::string(fetch.bytes(1)), std::string(fetch.bytes(2)),
                    make_snippet(fetch.bytes(3), query), static_cast<float>(scored[i].score)});
  }
  // Ends the read transaction, so the connection goes back to the pool without holding on to an
  // old snapshot.
  if (auto ended = db.exec("COMMIT"); !ended) return make_unexpected(ended.error());
  return hits;
}

expected<std::shared_ptr<SearchIndex>, SearchError> open_search_index(const std::filesystem::path& folder) {
  return SearchIndex::open(folder);
}

// Goes through ISearchIndex, so a caller can pass any implementation of it.
expected<std::vector<SearchHit>, SearchError> search_documents(ISearchIndex& index, std::string_view query,
                                                               std::size_t limit) {
  return index.search_documents(query, limit);
}

}  // namespace mavren::search
