/*
 * Answers the page's permission commands: the status is read in a job on the blocking pool and
 * awaited, while the settings are opened directly and an audio error becomes a CommandError.
 */
#include "app/recording/permission_commands.h"

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"

namespace mavren::app {

asio::awaitable<expected<audio::PermissionStatus, CommandError>> permission_request(AppHandle& app,
                                                                                     audio::PermissionKind kind) {
  // Captures the kind by value, so the job refers to nothing in the coroutine's frame.
  auto job = [kind] { return audio::permission_status_of(kind); };
  co_return co_await run_blocking(app.runtime(), std::move(job), kPermissionJoinCode);
}

expected<void, CommandError> permission_open_settings(audio::PermissionKind kind) {
  auto opened = audio::open_microphone_privacy_settings(kind);
  if (!opened) return unexpected(audio::audio_error_to_command_error(opened.error()));
  return {};
}

}  // namespace mavren::app
