/*
 * Answers the ffmpeg commands: status, install, cancel, choosing a path and removing the own copy.
 * The coroutines settle what must be known up front, mostly the tools folder, then hand a job to
 * run_blocking, and the plain functions of the unnamed namespace do the slow work there. Install
 * and cancel meet in MediaState: its installing flag admits one install at a time, and its cancel
 * flag is the one handed to the running install. Records pass through writable before they are
 * returned, so a path without JSON text ends in an "io" error.
 */
#include "app/media/ffmpeg_commands.h"

#include <algorithm>
#include <cmath>

#include "app/frame/blocking.h"
#include "app/frame/folders.h"
#include "app/frame/user_agent.h"
#include "app/media/compress.h"
#include "common/log.h"
#include "media/locator.h"
#include "media/manifest.h"
#include "store/store_error.h"

namespace mavren::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::media_commands";

// The user's path as stored; absent, null and a store error all give none.
std::optional<std::string> stored_path(store::Store& store) {
  // The outer layer is the store's result and the inner one the setting's own null, hence two
  // tests and a double dereference.
  auto value = store.get_setting<std::optional<std::string>>(kFfmpegPathSetting);
  if (!value || !*value) return std::nullopt;
  return **value;
}

// None means the manifest has no build for this platform. The version is returned as a copy
// because entry only holds a reference.
std::optional<std::string> install_version() {
  auto manifest = media::load_builtin_manifest();
  auto entry = media::entry_for_current_platform(manifest);
  if (!entry) return std::nullopt;
  return entry->get().version;
}

// A path that has no JSON text cannot be answered.
template <class T>
expected<void, CommandError> writable(const T& value) {
  auto checked = media::check_writable(value);
  if (!checked) return unexpected(CommandError::make("io", checked.error().message));
  return {};
}

expected<media::FfmpegStatus, CommandError> ffmpeg_status(AppHandle& app, store::Store& store, bool installing) {
  media::FfmpegStatus status;
  auto found = find_ffmpeg(app, store);
  if (!found) return unexpected(found.error());
  // Finding no ffmpeg is not an error: location then stays empty and the status is still answered.
  status.location = std::move(*found);
  auto manifest = media::load_builtin_manifest();
  if (auto entry = media::entry_for_current_platform(manifest)) {
    const media::Entry& e = *entry;
    status.can_install = true;
    status.install_version = e.version;
    status.install_size = e.download_size;
    status.license = e.license;
    // The origin describes the client's own copy, so it is read only when that copy is the one in
    // use. A tools folder that cannot be resolved just leaves the field empty.
    if (status.location && status.location->source == media::FfmpegSource::managed) {
      if (auto tools = tools_dir(app)) status.downloaded_from = media::read_origin(*tools, e.version);
    }
  }
  status.settings_path = stored_path(store);
  status.installing = installing;
  if (auto ok = writable(status); !ok) return unexpected(ok.error());
  return status;
}

expected<media::FfmpegInfo, CommandError> install_ffmpeg_task(AppHandle& app, const fs::path& tools,
                                                               store::Store& store,
                                                               std::shared_ptr<std::atomic<bool>> cancel) {
  // The manifest is kept in a local for the whole install, as e below is a reference taken from
  // its entry.
  auto manifest = media::load_builtin_manifest();
  auto entry = media::entry_for_current_platform(manifest);
  if (!entry) return unexpected(media::media_error_to_command_error(entry.error()));
  const media::Entry& e = *entry;
  auto urls = media::download_urls(manifest, e);
  auto installed = media::install_ffmpeg(
      e, urls, tools, [&app](const media::DownloadProgress& p) { on_install_progress(app, p); }, std::move(cancel),
      build_user_agent(""));
  if (!installed) return unexpected(media::media_error_to_command_error(installed.error()));
  // Looked up again with the stored path in front, so the answer is the ffmpeg that will be used,
  // which can be the user's own rather than the copy just installed.
  auto found = media::locate_ffmpeg(stored_path(store), tools, e.version);
  if (!found) return unexpected(CommandError::make("media.not_installed", "安装完成但找不到 ffmpeg"));
  if (auto ok = writable(*found); !ok) return unexpected(ok.error());
  // Recordings that waited for ffmpeg are compressed now.
  spawn_pending_compress_jobs(app);
  return *found;
}

// The two halves work in opposite order. Clearing saves first and then looks for what is left;
// choosing probes first and saves last, so a rejected path leaves the earlier setting as it was.
expected<std::optional<media::FfmpegInfo>, CommandError> set_ffmpeg_path(const std::optional<std::string>& path,
                                                                         const fs::path& tools, store::Store& store) {
  if (!path) {
    // Clearing writes a JSON null and keeps the setting's row; stored_path reads that the same as
    // an absent one.
    if (auto saved = store.set_setting(kFfmpegPathSetting, json::Value(nullptr)); !saved) {
      return unexpected(store::store_error_to_command_error(saved.error()));
    }
    auto found = media::locate_ffmpeg(std::nullopt, tools, install_version());
    if (found) {
      if (auto ok = writable(*found); !ok) return unexpected(ok.error());
    }
    return found;
  }
  auto found = media::locate_ffmpeg(*path, tools, std::nullopt);
  // A path that does not work makes the locator go on to other places, so a hit alone proves
  // nothing. Only the source "settings" shows that the given path itself was accepted.
  if (!found || found->source != media::FfmpegSource::settings) {
    return unexpected(CommandError::make("media.invalid_path", "这个路径下没有可运行的 ffmpeg"));
  }
  // Tested before the save, so a path the answer could not carry is never stored.
  if (auto ok = writable(*found); !ok) return unexpected(ok.error());
  if (auto saved = store.set_setting(kFfmpegPathSetting, *path); !saved) {
    return unexpected(store::store_error_to_command_error(saved.error()));
  }
  return found;
}

}  // namespace

std::optional<float> install_ratio(const media::DownloadProgress& progress) {
  if (!progress.total) return std::nullopt;
  // Raising the total to 1 avoids dividing by zero: 10 bytes of a total of 0 give 10 / 1, which
  // the cap below turns into 1. With 100 of 400 the result is 0.25.
  float total = std::max(static_cast<float>(*progress.total), 1.0f);
  return std::min(static_cast<float>(progress.downloaded) / total, 1.0f);
}

void on_install_progress(AppHandle& app, const media::DownloadProgress& progress) {
  // Verifying wins over the source and the byte counts: even 400 of 400 bytes is sent without a
  // ratio.
  if (progress.verifying) {
    emit_media_progress(app, kInstallTaskId, "verify", std::nullopt);
    return;
  }
  // Source 0 is told as the plain download, and any other number as a mirror.
  emit_media_progress(app, kInstallTaskId, progress.source == 0 ? "download" : "download_mirror",
                      install_ratio(progress));
}

asio::awaitable<expected<media::FfmpegStatus, CommandError>> media_ffmpeg_status(AppHandle& app,
                                                                                 std::shared_ptr<store::Store> store,
                                                                                 std::shared_ptr<MediaState> media) {
  // Read before the job is queued, so the answer tells the state when the command came in, not
  // when the probe ended.
  bool installing = media->installing.load();
  auto job = [&app, store, installing] { return ffmpeg_status(app, *store, installing); };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<media::FfmpegInfo, CommandError>> media_ffmpeg_install(AppHandle& app,
                                                                                std::shared_ptr<store::Store> store,
                                                                                std::shared_ptr<MediaState> media) {
  // Resolved before the claim, so this early return cannot leave installing set.
  auto tools = tools_dir(app);
  if (!tools) co_return unexpected(tools.error());
  // The check and the claim are one step: a second install meanwhile is refused.
  bool idle = false;
  if (!media->installing.compare_exchange_strong(idle, true)) {
    co_return unexpected(CommandError::make("media.install_busy", "已有安装任务在进行"));
  }
  // Cleared only after the claim has succeeded; a refused second install must not wipe a cancel
  // meant for the running one.
  media->cancel->store(false);
  // The job shares ownership of the store and the cancel flag, while app is held by reference and
  // has to outlive it.
  auto job = [&app, tools = *tools, store, cancel = media->cancel] {
    return install_ffmpeg_task(app, tools, *store, cancel);
  };
  auto result = co_await run_blocking(app.runtime(), std::move(job));
  // Released before the result is looked at, so a failed install frees the claim just as a
  // finished one does.
  media->installing.store(false);
  if (!result) {
    logger(kLogTarget)->warn("ffmpeg install failed: {}", result.error().message);
  }
  co_return result;
}

// Only raises the flag and waits for nothing. With no job running it stays raised until the next
// install or import clears it.
void media_ffmpeg_cancel(MediaState& media) { media.cancel->store(true); }

asio::awaitable<expected<std::optional<media::FfmpegInfo>, CommandError>> media_ffmpeg_set_path(
    AppHandle& app, std::shared_ptr<store::Store> store, std::optional<std::string> path) {
  auto tools = tools_dir(app);
  if (!tools) co_return unexpected(tools.error());
  auto job = [store, tools = *tools, path = std::move(path)] { return set_ffmpeg_path(path, tools, *store); };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<void, CommandError>> media_ffmpeg_remove(AppHandle& app) {
  auto tools = tools_dir(app);
  if (!tools) co_return unexpected(tools.error());
  // Takes the whole ffmpeg folder with whatever versions it holds. The tools folder around it and
  // the user's path setting stay.
  auto job = [folder = *tools / "ffmpeg"]() -> expected<void, CommandError> {
    std::error_code ec;
    // Nothing installed counts as success, so removing twice is harmless.
    if (!fs::exists(folder, ec)) return {};
    fs::remove_all(folder, ec);
    if (ec) return unexpected(CommandError::make("io", ec.message()));
    return {};
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

}  // namespace mavren::app
