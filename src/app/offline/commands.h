// The offline workspace's commands: opening, closing and clearing a user's workspace, the search over it,
// the replica cache and the outbox. Every asynchronous one decodes its arguments (the command layer), runs
// its guard, then runs its store and index work as one job on the blocking pool holding the guarded session.
#pragma once
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/frame/app_handle.h"
#include "app/offline/offline_state.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"
#include "search/records.h"
#include "store/records.h"
#include "store/store.h"

namespace mavren::app {

template <class T>
using Answer = asio::awaitable<expected<T, CommandError>>;

// ---- workspace ----

// Answers the session id; opening the user who is already current answers that session's id.
Answer<std::string> offline_open_user(AppHandle& app, std::shared_ptr<OfflineState> state,
                                      std::shared_ptr<store::Store> global, std::string user_id);
void offline_close_user(OfflineState& state);
Answer<void> offline_clear_user(AppHandle& app, std::shared_ptr<OfflineState> state, std::string user_id);

// ---- search ----

inline constexpr uint64_t kDefaultSearchLimit = 20;
inline constexpr uint64_t kMaxSearchLimit = 100;

Answer<std::vector<search::SearchHit>> search_query(std::shared_ptr<OfflineState> state, std::string query,
                                                    std::optional<uint64_t> limit);
Answer<void> search_rebuild(std::shared_ptr<OfflineState> state);

// ---- replica cache ----

using Owner = std::optional<std::string>;

Answer<std::vector<store::ReplicaRecord>> cache_list(std::shared_ptr<OfflineState> state, std::string kind,
                                                     std::optional<std::string> parent_id);
Answer<std::optional<store::ReplicaRecord>> cache_get(std::shared_ptr<OfflineState> state, std::string kind,
                                                      std::string id, Owner owner);
Answer<void> cache_set_body(std::shared_ptr<OfflineState> state, std::string kind, std::string id, std::string body,
                            Owner owner);
Answer<void> cache_upsert(std::shared_ptr<OfflineState> state, std::vector<store::ReplicaItem> items, Owner owner);
Answer<void> cache_delete(std::shared_ptr<OfflineState> state, std::string kind, std::string id, Owner owner);
Answer<std::vector<std::string>> cache_reconcile(std::shared_ptr<OfflineState> state, std::string kind,
                                                 std::optional<std::string> parent_id,
                                                 std::vector<std::string> remote_ids);
Answer<std::vector<store::ReplicaRecord>> cache_list_deleted(std::shared_ptr<OfflineState> state, std::string kind);

// ---- outbox ----

Answer<int64_t> outbox_push(std::shared_ptr<OfflineState> state, std::string kind, std::string target_id,
                            std::string op, json::Value payload, Owner owner);
Answer<std::optional<store::OutboxEntry>> outbox_next_due(std::shared_ptr<OfflineState> state, std::string session);
Answer<void> outbox_complete(std::shared_ptr<OfflineState> state, std::string session, int64_t seq);
Answer<void> outbox_retry(std::shared_ptr<OfflineState> state, std::string session, int64_t seq, std::string error);
Answer<void> outbox_fail(std::shared_ptr<OfflineState> state, std::string session, int64_t seq, std::string error);
Answer<void> outbox_retry_failed(std::shared_ptr<OfflineState> state, int64_t seq);
Answer<void> outbox_discard(std::shared_ptr<OfflineState> state, int64_t seq);
Answer<std::vector<store::OutboxEntry>> outbox_list(std::shared_ptr<OfflineState> state, Owner owner);
Answer<std::vector<store::OutboxEntry>> outbox_list_failed(std::shared_ptr<OfflineState> state);
Answer<uint32_t> outbox_count(std::shared_ptr<OfflineState> state);

}  // namespace mavren::app
