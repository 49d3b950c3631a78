// The offline workspace's shared state object: the signed-in user's open workspace (session), or none.
// Registered at start-up with none; only offline_open_user, offline_close_user and offline_clear_user change
// it. It is also the session source of the recordings, upload-queue and audio-cache commands.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/session_source.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"
#include "common/runtime.h"
#include "search/search_index.h"
#include "store/store.h"

namespace mavren::app {

// The log target of the offline workspace.
inline constexpr std::string_view kOfflineLogTarget = "mavren_client_lib::offline";

// A user's open workspace. Built once at open and never changed; shared by the slot and by every command
// that took it, so a command that started before a switch or a close finishes on it. The replica store and
// the index close when the last holder lets go.
struct OfflineSession {
  std::string user_id;
  std::string session_id;                       // a random version-4 UUID, new at every opening
  std::filesystem::path dir;                    // users/<user_id>
  std::shared_ptr<store::Store> store;          // users/<user_id>/replica.db
  std::shared_ptr<search::ISearchIndex> index;  // users/<user_id>/index; null when it could not be opened
  // Held by each index update and rebuild from reading the replica to committing, so that a rebuild made of
  // rows read earlier never overwrites a newer update. Searches never take it.
  mutable std::mutex index_upkeep{};
  // Set when the session leaves the slot: its long index work (a batch's index update, a rebuild) stops at
  // the next document, so that the last holder lets go of the index soon and a reopening can take it.
  mutable std::atomic<bool> closed{false};

  // Brings the index documents of `changed` (re-read from the store) and `removed` up to date and commits.
  // Does nothing without an index or for kind "http"; a failure skips the rest, commits nothing and is
  // only logged. Any thread; blocks on disk I/O.
  void sync_index(std::string_view kind, const std::vector<std::string>& changed,
                  const std::vector<std::string>& removed) const;
  // rebuild_search_index on this session's store and index, under index_upkeep. Nothing without an index.
  expected<void, CommandError> rebuild_index() const;
  // heal_search_index on this session's store and index, under index_upkeep. Nothing without an index.
  void heal_index(bool recreated) const;
};

using SessionRef = std::shared_ptr<const OfflineSession>;

// Opens the index folder; replaceable so tests can put a failing index in its place.
using IndexOpener =
    std::function<expected<std::shared_ptr<search::ISearchIndex>, search::SearchError>(const std::filesystem::path&)>;
IndexOpener default_index_opener();

class OfflineState final : public SessionSource {
 public:
  // `runtime` runs the commands' blocking work and must outlive the state.
  explicit OfflineState(Runtime& runtime, std::shared_ptr<const Clock> clock = system_clock(),
                        IndexOpener open_index = default_index_opener());

  // ---- guards; each takes the lock only to copy the slot ----

  // The current session; {"offline.no_user", ...} when none.
  expected<SessionRef, CommandError> current() const;
  // The current session when its id equals `session_id`; otherwise no_user or {"offline.stale_session",
  // "离线会话已切换"}.
  expected<SessionRef, CommandError> session_for(std::string_view session_id) const;
  // The current session when `owner` is absent or equals its user id (an empty owner never does);
  // otherwise no_user or {"offline.stale_session", "离线账号已切换"}.
  expected<SessionRef, CommandError> check_owner(const std::optional<std::string>& owner) const;

  // SessionSource: the user of the current session, or none; and the session check for the upload queue,
  // answering the session's user id.
  std::optional<std::string> current_user_id() const override;
  expected<std::string, CommandError> check_session(std::string_view session_id) const override;

  // Empties the slot (nothing when it is empty already). Never fails.
  void close();

  // ---- for the workspace commands ----

  // Puts `session` in the slot, dropping the slot's previous reference, unless the slot was closed since
  // `generation` was read (the close came later and wins). Answers whether it was installed.
  bool install(SessionRef session, uint64_t generation);
  // Counts the closes: read it under the workspace mutex before opening, hand it to install.
  uint64_t generation() const;
  // Empties the slot when it holds a session of `user_id`, in one hold of the lock.
  void close_if_user(std::string_view user_id);
  // The current session when it belongs to `user_id`, else null.
  SessionRef current_of(std::string_view user_id) const;
  // Waits, at most `bound`, until every session of `user_id` that left the slot has lost its last holder, so
  // that its store and index are closed. Answers whether they all did.
  bool wait_released(std::string_view user_id, std::chrono::milliseconds bound) const;

  // Serialises opening and clearing workspaces: overlapping opens of one user give one session, and a clear
  // never removes a folder that an open has begun to use.
  std::mutex& workspace_mutex() { return workspace_mutex_; }
  Runtime& runtime() const { return runtime_; }
  // The current time in whole Unix seconds.
  int64_t now_seconds() const;
  const IndexOpener& index_opener() const { return open_index_; }

 private:
  SessionRef slot() const;
  // Marks a session that leaves the slot closed and keeps track of it until its last holder lets go.
  // Called under mutex_.
  void retire(const SessionRef& dropped);

  Runtime& runtime_;
  const std::shared_ptr<const Clock> clock_;
  const IndexOpener open_index_;
  std::mutex workspace_mutex_;
  mutable std::mutex mutex_;  // guards slot_ and generation_ only; never held across other work
  SessionRef slot_;
  uint64_t generation_ = 0;  // closes so far
  struct Retired {
    std::string user_id;
    std::weak_ptr<const OfflineSession> session;
  };
  std::vector<Retired> retired_;  // sessions that left the slot, while still held
};

// 1 to 128 bytes of ASCII letters, digits, '-' and '_'; otherwise {"offline.bad_user_id", "用户 ID 含非法字符"}.
expected<void, CommandError> validate_user_id(std::string_view user_id);

// A version-4 UUID from the system's cryptographic random source, lower-case and hyphenated.
std::string new_session_id();

// ---- index upkeep ----

// The document of a replica row: kind, id, title, and the body or the empty text.
search::SearchDoc search_doc_from_replica(const store::ReplicaRecord& row);
// The documents of `rows` in order, kind "http" left out.
std::vector<search::SearchDoc> collect_indexable_items(const std::vector<store::ReplicaRecord>& rows);
// Replaces the index by the documents of every indexable replica row, in one commit: a failure leaves the
// index as it was. Once `stop` is set (the session closed) it gives up at the next document and commits
// nothing, which is no failure.
expected<void, CommandError> rebuild_search_index(store::Store& store, search::ISearchIndex& index,
                                                  const std::atomic<bool>& stop);

struct OpenedIndex {
  std::shared_ptr<search::ISearchIndex> index;  // null: the session goes without one
  bool recreated = false;                       // made anew in place of one that could not be read
};
// Opens the index in `folder`; when it cannot be opened, removes the folder and opens a new one, which
// heal_search_index then fills. A folder that another handle still holds is never removed: after a short
// wait for it, the answer is no index. Never fails; failures are logged. The caller has waited for its own
// earlier sessions of the user to let go (OfflineState::wait_released) before.
OpenedIndex open_index_or_rebuild(const std::filesystem::path& folder, const IndexOpener& open_index);

// Rebuilds the index from the replica when it was `recreated`, or when it does not hold exactly the
// documents of the indexable rows (a crash between a replica write and the index's commit, a lost or
// emptied index). Runs in the background after an opening; never fails, failures are logged. Blocking-pool
// work: it reads the whole replica. Gives up as rebuild_search_index once `stop` is set.
void heal_search_index(store::Store& store, search::ISearchIndex& index, bool recreated,
                       const std::atomic<bool>& stop);

}  // namespace mavren::app
