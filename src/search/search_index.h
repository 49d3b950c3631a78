// The per-user full-text index: one folder holding an SQLite database with an FTS5 table cut by the
// "ngram12" analyzer, a side table of keys and field lengths, and a lock file.
//
// Writes (`clear`, `remove`, `upsert`) go into one open write transaction; nothing of them is visible to a
// search, nor durable, before `commit` succeeds, and an uncommitted change is lost when the index is
// dropped. Searches read the last commit through connections of their own and never wait for the writer.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "search/records.h"
#include "search/search_error.h"

namespace mavren::search {

// What the index upkeep and the search commands call; tests of those callers put a failing index here.
// Every method may be called from any thread, concurrently with any other; each blocks on disk I/O.
class ISearchIndex {
 public:
  virtual ~ISearchIndex() = default;

  // Deletes every document (pending until commit). Never fails: a failure the engine reports here is kept
  // and fails the next `commit`.
  virtual void clear() = 0;
  // Deletes the document of (kind, id), pending until commit; a key that matches nothing is no error. Never
  // fails, as `clear`.
  virtual void remove(std::string_view kind, std::string_view id) = 0;
  // For each document in order: replaces the document of its (kind, id). A failure ends the call with
  // Index; the documents before the failing one stay pending, the failing one changes nothing.
  virtual expected<void, SearchError> upsert(std::span<const SearchDoc> docs) = 0;
  // Makes every pending change visible to searches and durable. Index on failure.
  virtual expected<void, SearchError> commit() = 0;
  // Replaces the whole index by `docs` and commits, holding the writer throughout, so no other change
  // interleaves. On failure the index stays as it was before the call (changes pending before it stay
  // pending) and the error is Index.
  virtual expected<void, SearchError> replace_all(std::span<const SearchDoc> docs) = 0;
  // As replace_all, but gives up once `stopped` answers true, which it asks before each document: the index
  // then stays as it was, as on failure, and the answer is false; true when everything was replaced and
  // committed. The upkeep of a closed workspace stops so, letting go of the index for the next opening at
  // once. This default asks only before it starts; an index that can give up midway overrides it.
  virtual expected<bool, SearchError> replace_all_unless_stopped(std::span<const SearchDoc> docs,
                                                                 const std::function<bool()>& stopped) {
    if (stopped()) return false;
    if (auto replaced = replace_all(docs); !replaced) return make_unexpected(std::move(replaced.error()));
    return true;
  }
  // The `limit` best documents holding every term of `query` in their title or body, best first, as of
  // the last commit. Empty without searching when `limit` is 0 or the query has no term. Index on failure.
  virtual expected<std::vector<SearchHit>, SearchError> search_documents(std::string_view query,
                                                                         std::size_t limit) = 0;
  // Whether the last commit holds exactly `docs`: the same (kind, id) keys, each with the same title and body
  // (compared by a digest kept with each document in the same commit). Index on failure.
  virtual expected<bool, SearchError> holds_exactly(std::span<const SearchDoc> docs) = 0;
};

namespace sqlite {
class Db;
}

class SearchIndex final : public ISearchIndex {
 public:
  // Opens the index in `folder`, creating the folder (Io on failure) and a new empty index when the folder
  // holds none. Index when the folder holds an index that cannot be read (an empty index file included), or
  // when another handle, in this process or another, holds the folder.
  static expected<std::shared_ptr<SearchIndex>, SearchError> open(const std::filesystem::path& folder);

  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;
  ~SearchIndex() override;

  void clear() override;
  void remove(std::string_view kind, std::string_view id) override;
  expected<void, SearchError> upsert(std::span<const SearchDoc> docs) override;
  expected<void, SearchError> commit() override;
  expected<void, SearchError> replace_all(std::span<const SearchDoc> docs) override;
  expected<bool, SearchError> replace_all_unless_stopped(std::span<const SearchDoc> docs,
                                                         const std::function<bool()>& stopped) override;
  expected<std::vector<SearchHit>, SearchError> search_documents(std::string_view query,
                                                                 std::size_t limit) override;
  expected<bool, SearchError> holds_exactly(std::span<const SearchDoc> docs) override;

 private:
  struct Writer;
  class ReaderLease;

  SearchIndex(std::filesystem::path file, int lock_fd, std::unique_ptr<Writer> writer);
  expected<std::unique_ptr<sqlite::Db>, std::string> open_reader() const;
  expected<void, std::string> begin_pending();
  expected<void, SearchError> commit_locked();
  expected<void, std::string> upsert_one(const SearchDoc& doc);
  expected<void, std::string> remove_key(std::string_view kind, std::string_view id);
  expected<std::vector<SearchHit>, std::string> search_on(sqlite::Db& db, std::string_view query,
                                                          const std::vector<std::string>& terms,
                                                          std::size_t limit);

  const std::filesystem::path file_;
  const int lock_fd_;

  std::mutex writer_mutex_;          // guards writer_ and lost_change_
  std::unique_ptr<Writer> writer_;
  // The first failure of clear/remove since the last commit; the next commit fails with it.
  std::optional<std::string> lost_change_;

  std::mutex readers_mutex_;         // guards idle_readers_ only, never held while a search runs
  std::vector<std::unique_ptr<sqlite::Db>> idle_readers_;
};

// The index in `folder`; see SearchIndex::open.
expected<std::shared_ptr<SearchIndex>, SearchError> open_search_index(const std::filesystem::path& folder);

// Whether a live handle (in this process or another) holds the index in `folder`, so that the folder must
// not be removed from under it. False when the folder or its lock file does not exist.
bool index_folder_in_use(const std::filesystem::path& folder);

// index.search_documents(query, limit).
expected<std::vector<SearchHit>, SearchError> search_documents(ISearchIndex& index, std::string_view query,
                                                               std::size_t limit);

}  // namespace mavren::search
