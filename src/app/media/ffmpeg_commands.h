// The media tools' ffmpeg commands: where the ffmpeg in use is, installing the client's own copy (with its
// progress events and cancel), a path of the user's choosing, and removal of the own copy.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/frame/app_handle.h"
#include "app/media/find_ffmpeg.h"
#include "app/media/media_state.h"
#include "common/command_error.h"
#include "common/result.h"
#include "media/installer.h"
#include "media/records.h"
#include "store/store.h"

namespace mavren::app {

// The task id of the install's progress events.
inline constexpr std::string_view kInstallTaskId = "ffmpeg-install";

// The install's progress as a "media://progress" event: "download", "download_mirror" or "verify".
void on_install_progress(AppHandle& app, const media::DownloadProgress& progress);

// The ratio of a progress report: downloaded / max(total, 1) in 32-bit floats, at most 1; none without a total.
std::optional<float> install_ratio(const media::DownloadProgress& progress);

asio::awaitable<expected<media::FfmpegStatus, CommandError>> media_ffmpeg_status(AppHandle& app,
                                                                                 std::shared_ptr<store::Store> store,
                                                                                 std::shared_ptr<MediaState> media);
asio::awaitable<expected<media::FfmpegInfo, CommandError>> media_ffmpeg_install(AppHandle& app,
                                                                                std::shared_ptr<store::Store> store,
                                                                                std::shared_ptr<MediaState> media);
void media_ffmpeg_cancel(MediaState& media);
asio::awaitable<expected<std::optional<media::FfmpegInfo>, CommandError>> media_ffmpeg_set_path(
    AppHandle& app, std::shared_ptr<store::Store> store, std::optional<std::string> path);
asio::awaitable<expected<void, CommandError>> media_ffmpeg_remove(AppHandle& app);

}  // namespace mavren::app
