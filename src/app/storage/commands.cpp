/*
 * Stands between the page and the store for settings and the upload queue. The settings handlers
 * refuse a malformed key before the store is asked. The upload handlers first get the user from
 * the session source, and enqueue, update and requeue then confirm that the recording is that
 * user's, while claim and list pass the user into the store call itself. Store errors go through
 * `mapped`, and time stamps come from the clock passed in.
 */
#include "app/storage/commands.h"

#include <algorithm>

#include "app/frame/blocking.h"

namespace mavren::app {
namespace {

using store::store_error_to_command_error;

// Converts only the error type; the value is moved through. The void case needs its own branch
// because it has no value to move.
template <class T>
expected<T, CommandError> mapped(expected<T, store::StoreError> result) {
  if (!result) return make_unexpected(store_error_to_command_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

CommandError bad_key_error() { return CommandError::make("settings.bad_key", "无效的设置键"); }

}  // namespace

bool valid_setting_key(std::string_view key) {
  // all_of is true for an empty range, hence the separate empty test. The size counts bytes, and
  // each byte of a non-ASCII letter falls outside the ranges, so "café" is refused.
  return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

expected<json::Value, CommandError> settings_get(store::Store& store, const std::string& key) {
  if (!valid_setting_key(key)) return make_unexpected(bad_key_error());
  auto value = mapped(store.get_setting<json::Value>(key));
  if (!value) return make_unexpected(value.error());
  // A key without a row and a stored JSON null both reach the page as null.
  return value->value_or(json::Value());
}

expected<void, CommandError> settings_set(store::Store& store, const std::string& key, const json::Value& value) {
  if (!valid_setting_key(key)) return make_unexpected(bad_key_error());
  return mapped(store.set_setting(key, value));
}

expected<std::vector<store::UploadTask>, CommandError> upload_list(store::Store& store,
                                                                   const SessionSource& offline) {
  auto user = offline.current_user_id();
  return mapped(store.list_uploads_for_owner(user));
}

asio::awaitable<expected<std::vector<store::UploadTask>, CommandError>> upload_list_command(
    AppHandle& app, std::shared_ptr<store::Store> store, std::shared_ptr<SessionSource> offline) {
  // The job holds its own copies of both pointers, which keeps the store and the session source
  // alive while it runs. The user is looked up when the job runs, not when the command is called.
  auto job = [store, offline] { return upload_list(*store, *offline); };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

expected<void, CommandError> upload_enqueue(store::Store& store, const SessionSource& offline, const Clock& clock,
                                            const std::string& recording_id) {
  auto user = offline.current_user_id();
  // Must come before the enqueue, so that another account's recording is never queued.
  if (auto owned = mapped(store.ensure_recording_owned(recording_id, user)); !owned) return owned;
  return mapped(store.enqueue_upload(recording_id, clock.wall_ms()));
}

expected<bool, CommandError> upload_claim(store::Store& store, const SessionSource& offline, const Clock& clock,
                                          const std::string& recording_id, const std::string& session) {
  auto user = offline.check_session(session);
  if (!user) return make_unexpected(user.error());
  // No separate ownership check: the store receives the user with the claim, so a missing or
  // foreign recording gives false and not store.not_found.
  return mapped(store.claim_upload(recording_id, *user, clock.wall_ms()));
}

expected<void, CommandError> upload_update(store::Store& store, const SessionSource& offline, const Clock& clock,
                                           const std::string& recording_id, const store::UploadPatch& patch,
                                           const std::optional<std::string>& session) {
  std::optional<std::string> user;
  // With a session, the change is refused once that session is no longer the current one, such as
  // after a change of account.
  if (session) {
    auto checked = offline.check_session(*session);
    if (!checked) return make_unexpected(checked.error());
    user = std::move(*checked);
  } else {
    user = offline.current_user_id();
  }
  if (auto owned = mapped(store.ensure_recording_owned(recording_id, user)); !owned) return owned;
  // Progress 1.7 becomes 1 and -0.2 becomes 0. The fifth field is added to the attempt count, so a
  // patch without count_attempt leaves the count alone.
  store::UploadUpdate update{patch.state,
                             std::clamp(patch.progress, 0.0, 1.0),
                             patch.remote_file_id,
                             patch.last_error,
                             patch.count_attempt ? 1u : 0u,
                             clock.wall_ms()};
  return mapped(store.update_upload(recording_id, update));
}

expected<bool, CommandError> upload_requeue(store::Store& store, const SessionSource& offline, const Clock& clock,
                                            const std::string& recording_id, const std::string& session,
                                            store::UploadState expected_state, std::uint32_t attempts) {
  auto user = offline.check_session(session);
  if (!user) return make_unexpected(user.error());
  // Runs before the state test below, so a foreign recording gives store.not_found even for a
  // state that can't be requeued.
  if (auto owned = mapped(store.ensure_recording_owned(recording_id, *user)); !owned) {
    return make_unexpected(owned.error());
  }
  // Pending, done and cancelled tasks are never requeued.
  using store::UploadState;
  if (expected_state != UploadState::uploading && expected_state != UploadState::processing &&
      expected_state != UploadState::failed) {
    return false;
  }
  // The state and attempt count the page last saw act as a guard: after one claim the count is 1,
  // and a request that still says 0 gets false.
  return mapped(store.requeue_upload(recording_id, expected_state, attempts, clock.wall_ms()));
}

}  // namespace mavren::app
