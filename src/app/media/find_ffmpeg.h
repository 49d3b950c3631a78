// The ffmpeg every media command and job uses, and the media progress event.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// The ffmpeg of one run over many recordings (the start-up sweep): looked for on first need, and again only
// when the user's chosen path (the setting) or the file found changes (replaced, removed, upgraded). A
// recording with nothing to convert never asks, so a library already converted starts no ffmpeg at all.
// One thread at a time.
class FfmpegLookup {
 public:
  expected<std::optional<media::FfmpegInfo>, CommandError> get(const AppHandle& app, store::Store& store);

 private:
  // What a repeated look would depend on, cheap to read: the setting's text and the found file's identity.
  struct Stamp {
    std::optional<std::string> setting;
    std::optional<std::array<std::int64_t, 5>> file;  // device, inode, size, change time (s, ns)
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp_of(store::Store& store, const std::optional<media::FfmpegInfo>& found) const;

  std::optional<Stamp> stamp_;
  std::optional<media::FfmpegInfo> found_;
};

// Emits "media://progress" {taskId, phase, ratio} to every window. Any thread; best effort.
void emit_media_progress(AppHandle& app, std::string_view task_id, std::string_view phase,
                         std::optional<float> ratio);

}  // namespace mavren::app
