// The ffmpeg every media command and job uses, and the media progress event.
#pragma once
#include <optional>
#include <string_view>

#include "common/command_error.h"
#include "common/result.h"
#include "media/locator.h"
#include "media/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;

// The setting holding the path of the user's chosen ffmpeg (JSON string, or null when cleared).
inline constexpr std::string_view kFfmpegPathSetting = "media.ffmpeg-path";

// Looks afresh for a working ffmpeg: the user's path from the setting (absent, null or unreadable gives
// none), the client's own install under the tools folder (the built-in manifest's version for this
// platform), then the system's search. Error: app.no_data_dir when the tools folder cannot be resolved.
// Blocking (runs candidates): blocking pool only.
expected<std::optional<media::FfmpegInfo>, CommandError> find_ffmpeg(
    const AppHandle& app, store::Store& store,
    const media::LocatorEnvironment& env = media::LocatorEnvironment::from_process());

// Emits "media://progress" {taskId, phase, ratio} to every window. Any thread; best effort.
void emit_media_progress(AppHandle& app, std::string_view task_id, std::string_view phase,
                         std::optional<float> ratio);

}  // namespace mavren::app
