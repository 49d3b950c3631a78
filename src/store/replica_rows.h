// Statements on replica rows under a held connection, shared by the replica operations and by the outbox
// operations that mirror a change onto its row in the same transaction. Internal to the store.
#pragma once
#include <optional>
#include <string_view>

#include "common/result.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace mavren::store::replica_rows {

expected<void, StoreError> upsert(sqlite::Connection& db, const ReplicaItem& item, int64_t synced_at);
// Answers whether a row had that key.
expected<bool, StoreError> set_body(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                    std::string_view body, int64_t synced_at);
expected<void, StoreError> rename(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view title);
expected<void, StoreError> move(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                std::optional<std::string_view> parent);
expected<void, StoreError> set_deleted(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                       bool deleted);

}  // namespace mavren::store::replica_rows
