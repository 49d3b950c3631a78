// The page's commands over settings and the upload queue, as plain handlers for the command table.
//
// All of them but the queue's list are synchronous commands: the dispatcher calls them on the main thread, one
// call at a time; each runs single store operations on the global store (each takes the store's mutex only for
// itself).
// Store errors reach the page through store_error_to_command_error; the session source's own errors
// (offline.no_user, offline.stale_session) reach it unchanged.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/frame/app_handle.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"
#include "store/records.h"
#include "app/frame/session_source.h"
#include "store/store.h"

namespace mavren::app {

// A settings key: 1 to 64 bytes, each one of a-z, 0-9, '-', '.', '_'.
bool valid_setting_key(std::string_view key);

// The stored JSON value, or null when the key has no row. "settings.bad_key" for a key that breaks the rule.
expected<json::Value, CommandError> settings_get(store::Store& store, const std::string& key);
// Stores any JSON value (members sorted by name). "settings.bad_key" for a bad key; nothing is stored then.
expected<void, CommandError> settings_set(store::Store& store, const std::string& key, const json::Value& value);

// The tasks of recordings visible to the current user (ownerless ones only when nobody is signed in),
// most recently changed first.
expected<std::vector<store::UploadTask>, CommandError> upload_list(store::Store& store, const SessionSource& offline);
// The page's command: the same list read on the blocking pool, since a long queue would hold the main loop and
// the page asks for it each time the Library is listed.
asio::awaitable<expected<std::vector<store::UploadTask>, CommandError>> upload_list_command(
    AppHandle& app, std::shared_ptr<store::Store> store, std::shared_ptr<SessionSource> offline);
// Queues the recording for upload; store.not_found when it is missing or another account's.
expected<void, CommandError> upload_enqueue(store::Store& store, const SessionSource& offline, const Clock& clock,
                                            const std::string& recording_id);
// Claims the pending task for the session's user; false when it is not pending or not visible to them.
expected<bool, CommandError> upload_claim(store::Store& store, const SessionSource& offline, const Clock& clock,
                                          const std::string& recording_id, const std::string& session);
// Applies the page's change (progress clamped to 0..1). Without a session it acts for the current user.
expected<void, CommandError> upload_update(store::Store& store, const SessionSource& offline, const Clock& clock,
                                           const std::string& recording_id, const store::UploadPatch& patch,
                                           const std::optional<std::string>& session);
// Back to pending when the task is still in `expected_state` (uploading, processing or failed) with
// `attempts`; false otherwise.
expected<bool, CommandError> upload_requeue(store::Store& store, const SessionSource& offline, const Clock& clock,
                                            const std::string& recording_id, const std::string& session,
                                            store::UploadState expected_state, std::uint32_t attempts);

}  // namespace mavren::app
