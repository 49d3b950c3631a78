// The page's permission step: a fresh reading of a permission's status, and the desktop's privacy settings
// for the microphone. The client never raises a permission prompt of the system itself.
#pragma once
#include <asio/awaitable.hpp>

#include "audio/permission.h"
#include "common/command_error.h"
#include "common/result.h"

namespace mavren::app {

class AppHandle;

// `permission_request` {kind}: permission_status_of on the blocking pool; a job that fails to complete answers
// {"permission.join", the runtime's text}.
asio::awaitable<expected<audio::PermissionStatus, CommandError>> permission_request(AppHandle& app,
                                                                                     audio::PermissionKind kind);

// `permission_open_settings` {kind}, synchronous: opens the microphone privacy settings without waiting for
// them; "system_audio" has none (audio.unsupported.not_implemented), a settings program that cannot be
// started answers audio.io.
expected<void, CommandError> permission_open_settings(audio::PermissionKind kind);

}  // namespace mavren::app
