// The page's small shell commands: the recording toggles as the tray runs them, the main window on a given
// recording, the log folder, and the page's own log lines.
#pragma once
#include <string>

#include "common/command_error.h"
#include "common/result.h"

namespace mavren::app {

class AppHandle;

inline constexpr std::size_t kPageLogMaxChars = 500;

// "toggle_recording" or "toggle_pause" (exact), run on a worker; anything else {shell.bad_action, "未知的动作"}.
expected<void, CommandError> shell_dispatch(AppHandle& app, const std::string& action);
// Ends the saved flash, brings `main` forward and sends it "shell://open-note" with the id. Never fails.
void shell_open_note(AppHandle& app, const std::string& recording_id);
// Creates the log folder when missing and opens it in the file manager. Errors: app.no_log_dir, io,
// shell.open_failed.
expected<void, CommandError> shell_open_logs(AppHandle& app);
// One record under the target "frontend": "error" and "warn" at their levels, anything else at info; the
// message cut to its first 500 characters, its control characters and line separators percent-escaped.
void shell_log(const std::string& level, const std::string& message);

}  // namespace mavren::app
