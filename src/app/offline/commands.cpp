#include "app/offline/commands.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "app/frame/blocking.h"
#include "app/frame/folders.h"
#include "common/log.h"

namespace mavren::app {

namespace fs = std::filesystem;

namespace {

constexpr int kRemoveTries = 5;
constexpr auto kRemovePause = std::chrono::milliseconds(20);
// How long an opening waits for the user's closed sessions to let go of their index. A close stops their
// long index work at the next document, so this is reached only by work that cannot be cut short: a rebuild
// of a very large replica, which then holds the index past the wait.
constexpr auto kReleaseWait = std::chrono::seconds(15);

CommandError store_error(const store::StoreError& error) { return store::store_error_to_command_error(error); }

// The store's answer as the command's: a store error becomes its command error.
template <class T>
expected<T, CommandError> mapped(expected<T, store::StoreError> result) {
  if (!result) return make_unexpected(store_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Ownerless recordings become the user's; the outcome never stops the opening.
void claim_ownerless(store::Store& global, const std::string& user_id) {
  try {
    auto claimed = global.claim_ownerless_recordings(user_id);
    if (!claimed) {
      logger(kOfflineLogTarget)->warn("认领无归属录音失败:{}", claimed.error().display());
    } else if (*claimed > 0) {
      logger(kOfflineLogTarget)->info("账号认领了 {} 条无归属的录音", *claimed);
    }
  } catch (...) {
    // A claim that failed outright is as if it never ran.
  }
}

// Brings the session's index in line with its replica on the blocking pool, so that neither the opening nor
// a search waits for it. Skipped when the session has gone before the job starts.
void heal_in_background(Runtime& runtime, const SessionRef& session, bool recreated) {
  if (!session->index) return;
  auto job = [weak = std::weak_ptr<const OfflineSession>(session), recreated] {
    if (auto held = weak.lock()) held->heal_index(recreated);
  };
  runtime.spawn_blocking(std::move(job), [](Joined<void>) {});
}

expected<std::string, CommandError> open_user_job(OfflineState& state, store::Store& global, const std::string& user_id,
                                                  const fs::path& users) {
  // Opens and clears run one after another: a later open finds an earlier one's session of this user, and a
  // clear never removes the folder of an open under way.
  std::lock_guard serial(state.workspace_mutex());
  const uint64_t generation = state.generation();
  if (auto same = state.current_of(user_id)) return same->session_id;
  const fs::path dir = users / user_id;
  auto store = store::Store::open(dir / "replica.db");
  if (!store) return make_unexpected(store_error(store.error()));
  // The client's own earlier session of this user (a sign-out and sign-in during a sync) may still hold the
  // index: it is not an index that cannot be opened, so it is waited for.
  state.wait_released(user_id, kReleaseWait);
  auto opened = open_index_or_rebuild(dir / "index", state.index_opener());
  claim_ownerless(global, user_id);
  // Built in place with braces: the session holds a mutex, so it cannot be moved into make_shared, and
  // GCC 12's parenthesised aggregate initialisation leaves a member's default initialiser out.
  SessionRef session(new OfflineSession{user_id, new_session_id(), dir, std::move(*store), std::move(opened.index)});
  // A close that came while this opened wins: the session is dropped, as if closed right after opening.
  if (state.install(session, generation)) heal_in_background(state.runtime(), session, opened.recreated);
  return session->session_id;
}

expected<void, CommandError> delete_folder_if_present(const fs::path& dir) {
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return {};  // nothing there (or nothing that can be read): nothing to remove
  // A closed session's last holder (a command or the index upkeep still finishing) may remove or make its
  // store's and index's side files meanwhile: the removal then goes again, after a short pause.
  for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRemovePause);
    fs::remove_all(dir, ec);
    if (ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) break;
  }
  if (ec) return make_unexpected(io_error_to_command_error(ec));
  return {};
}

// The ids of `items` grouped by kind: kinds in ascending byte order, ids in array order.
std::map<std::string, std::vector<std::string>> ids_by_kind(const std::vector<store::ReplicaItem>& items) {
  std::map<std::string, std::vector<std::string>> grouped;
  for (const auto& item : items) grouped[item.kind].push_back(item.id);
  return grouped;
}

}  // namespace

// ---- workspace ----

Answer<std::string> offline_open_user(AppHandle& app, std::shared_ptr<OfflineState> state,
                                      std::shared_ptr<store::Store> global, std::string user_id) {
  if (auto valid = validate_user_id(user_id); !valid) co_return make_unexpected(std::move(valid.error()));
  if (auto same = state->current_of(user_id)) co_return same->session_id;
  auto users = users_dir(app);
  if (!users) co_return make_unexpected(std::move(users.error()));
  auto job = [state, global, user_id, users = std::move(*users)] {
    return open_user_job(*state, *global, user_id, users);
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

void offline_close_user(OfflineState& state) { state.close(); }

Answer<void> offline_clear_user(AppHandle& app, std::shared_ptr<OfflineState> state, std::string user_id) {
  if (auto valid = validate_user_id(user_id); !valid) co_return make_unexpected(std::move(valid.error()));
  state->close_if_user(user_id);
  auto users = users_dir(app);
  if (!users) co_return make_unexpected(std::move(users.error()));
  auto job = [state, user_id, dir = *users / user_id] {
    // After any open under way: its session is closed here too before the folder goes.
    std::lock_guard serial(state->workspace_mutex());
    state->close_if_user(user_id);
    return delete_folder_if_present(dir);
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

// ---- search ----

Answer<std::vector<search::SearchHit>> search_query(std::shared_ptr<OfflineState> state, std::string query,
                                                    std::optional<uint64_t> limit) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  const uint64_t wanted = std::min(limit.value_or(kDefaultSearchLimit), kMaxSearchLimit);
  auto job = [session = std::move(*session), query = std::move(query),
              wanted]() -> expected<std::vector<search::SearchHit>, CommandError> {
    if (!session->index) return std::vector<search::SearchHit>{};
    auto hits = search::search_documents(*session->index, query, static_cast<std::size_t>(wanted));
    if (!hits) return make_unexpected(search::search_error_to_command_error(hits.error()));
    return std::move(*hits);
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> search_rebuild(std::shared_ptr<OfflineState> state) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session)] { return session->rebuild_index(); };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

// ---- replica cache ----

Answer<std::vector<store::ReplicaRecord>> cache_list(std::shared_ptr<OfflineState> state, std::string kind,
                                                     std::optional<std::string> parent_id) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), kind = std::move(kind), parent_id = std::move(parent_id)] {
    return mapped(session->store->replica_list(kind, parent_id));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<std::optional<store::ReplicaRecord>> cache_get(std::shared_ptr<OfflineState> state, std::string kind,
                                                      std::string id, Owner owner) {
  auto session = state->check_owner(owner);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), kind = std::move(kind), id = std::move(id)] {
    return mapped(session->store->replica_get(kind, id));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> cache_set_body(std::shared_ptr<OfflineState> state, std::string kind, std::string id, std::string body,
                            Owner owner) {
  auto session = state->check_owner(owner);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [state, session = std::move(*session), kind = std::move(kind), id = std::move(id),
              body = std::move(body)]() -> expected<void, CommandError> {
    auto set = session->store->replica_set_body(kind, id, body, state->now_seconds());
    if (!set && set.error().kind() == store::StoreError::Kind::NotFound) {
      // No row yet: a placeholder that the next cache_upsert of the object fills in.
      set = session->store->replica_set_body_or_create(kind, id, body, state->now_seconds());
    }
    if (!set) return make_unexpected(store_error(set.error()));
    session->sync_index(kind, {id}, {});
    return {};
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> cache_upsert(std::shared_ptr<OfflineState> state, std::vector<store::ReplicaItem> items, Owner owner) {
  auto session = state->check_owner(owner);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [state, session = std::move(*session), items = std::move(items)]() -> expected<void, CommandError> {
    const int64_t now = state->now_seconds();
    std::size_t written = 0;
    std::optional<store::StoreError> failure;
    for (const auto& item : items) {
      // A close ends the batch, so that the session lets go of its store and index soon.
      if (session->closed) break;
      if (auto done = session->store->replica_upsert(item, now); !done) {
        failure = done.error();
        break;
      }
      ++written;
    }
    // The rows written stay written, so their documents follow them even when a later item failed.
    const std::vector<store::ReplicaItem> stored(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(written));
    for (const auto& [kind, ids] : ids_by_kind(stored)) session->sync_index(kind, ids, {});
    if (failure) return make_unexpected(store_error(*failure));
    if (written < items.size()) return make_unexpected(offline_stale_session_error());
    return {};
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> cache_delete(std::shared_ptr<OfflineState> state, std::string kind, std::string id, Owner owner) {
  auto session = state->check_owner(owner);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), kind = std::move(kind),
              id = std::move(id)]() -> expected<void, CommandError> {
    if (auto deleted = session->store->replica_delete(kind, id); !deleted) {
      return make_unexpected(store_error(deleted.error()));
    }
    session->sync_index(kind, {}, {id});
    return {};
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<std::vector<std::string>> cache_reconcile(std::shared_ptr<OfflineState> state, std::string kind,
                                                 std::optional<std::string> parent_id,
                                                 std::vector<std::string> remote_ids) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), kind = std::move(kind), parent_id = std::move(parent_id),
              remote_ids = std::move(remote_ids)]() -> expected<std::vector<std::string>, CommandError> {
    auto pruned = session->store->replica_prune(kind, parent_id, remote_ids);
    if (!pruned) return make_unexpected(store_error(pruned.error()));
    session->sync_index(kind, {}, *pruned);
    return std::move(*pruned);
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<std::vector<store::ReplicaRecord>> cache_list_deleted(std::shared_ptr<OfflineState> state, std::string kind) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), kind = std::move(kind)] {
    return mapped(session->store->replica_list_deleted(kind));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

// ---- outbox ----

Answer<int64_t> outbox_push(std::shared_ptr<OfflineState> state, std::string kind, std::string target_id,
                            std::string op, json::Value payload, Owner owner) {
  auto session = state->check_owner(owner);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [state, session = std::move(*session), kind = std::move(kind), target_id = std::move(target_id),
              op = std::move(op), payload = std::move(payload)] {
    // Queued and mirrored in one transaction: an error means nothing was queued.
    return mapped(session->store->outbox_push(kind, target_id, op, payload, state->now_seconds()));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<std::optional<store::OutboxEntry>> outbox_next_due(std::shared_ptr<OfflineState> state, std::string session_id) {
  auto session = state->session_for(session_id);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [state, session = std::move(*session)] {
    return mapped(session->store->outbox_next_due(state->now_seconds()));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> outbox_complete(std::shared_ptr<OfflineState> state, std::string session_id, int64_t seq) {
  auto session = state->session_for(session_id);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), seq] { return mapped(session->store->outbox_delete(seq)); };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> outbox_retry(std::shared_ptr<OfflineState> state, std::string session_id, int64_t seq, std::string error) {
  auto session = state->session_for(session_id);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [state, session = std::move(*session), seq, error = std::move(error)] {
    return mapped(session->store->outbox_record_attempt(seq, error, state->now_seconds()));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> outbox_fail(std::shared_ptr<OfflineState> state, std::string session_id, int64_t seq, std::string error) {
  auto session = state->session_for(session_id);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), seq, error = std::move(error)] {
    return mapped(session->store->outbox_mark_failed(seq, error));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> outbox_retry_failed(std::shared_ptr<OfflineState> state, int64_t seq) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [state, session = std::move(*session), seq] {
    return mapped(session->store->outbox_retry_failed(seq, state->now_seconds()));
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<void> outbox_discard(std::shared_ptr<OfflineState> state, int64_t seq) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session), seq]() -> expected<void, CommandError> {
    // Taken and, for a deletion, undone in one transaction.
    if (auto discarded = session->store->outbox_discard(seq); !discarded) {
      return make_unexpected(store_error(discarded.error()));
    }
    return {};
  };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<std::vector<store::OutboxEntry>> outbox_list(std::shared_ptr<OfflineState> state, Owner owner) {
  auto session = state->check_owner(owner);
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session)] { return mapped(session->store->outbox_list()); };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<std::vector<store::OutboxEntry>> outbox_list_failed(std::shared_ptr<OfflineState> state) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session)] { return mapped(session->store->outbox_list_failed()); };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

Answer<uint32_t> outbox_count(std::shared_ptr<OfflineState> state) {
  auto session = state->current();
  if (!session) co_return make_unexpected(std::move(session.error()));
  auto job = [session = std::move(*session)] { return mapped(session->store->outbox_count()); };
  co_return co_await run_blocking(state->runtime(), std::move(job));
}

}  // namespace mavren::app
