/*
 * Finds the ffmpeg that media work uses and sends its progress events. find_ffmpeg gathers the
 * stored path, the manifest's version and the tools folder and lets the locator choose.
 * FfmpegLookup keeps the last answer with a stamp of what it rested on, and searches again once
 * the stamp differs.
 */
#include "app/media/find_ffmpeg.h"

#include <sys/stat.h>

#include <string>

#include "app/frame/app_handle.h"
#include "app/frame/folders.h"
#include "media/manifest.h"
#include "store/store.h"

namespace mavren::app {

expected<std::optional<media::FfmpegInfo>, CommandError> find_ffmpeg(const AppHandle& app, store::Store& store,
                                                                      const media::LocatorEnvironment& env) {
  std::optional<std::string> version;
  const auto manifest = media::load_builtin_manifest();
  // Without an entry for this platform the version stays empty, and the search still goes on with
  // the other places.
  if (auto entry = media::entry_for_current_platform(manifest)) version = entry->get().version;
  std::optional<std::string> explicit_path;
  if (auto setting = store.get_setting<std::optional<std::string>>(kFfmpegPathSetting); setting && *setting) {
    explicit_path = **setting;
  }
  auto tools = tools_dir(app);
  if (!tools) return unexpected(std::move(tools.error()));
  return media::locate_ffmpeg(explicit_path, *tools, version, env);
}

FfmpegLookup::Stamp FfmpegLookup::stamp_of(store::Store& store,
                                            const std::optional<media::FfmpegInfo>& found) const {
  Stamp stamp;
  if (auto setting = store.get_setting_text(kFfmpegPathSetting)) stamp.setting = std::move(*setting);
  struct stat info {};
  // A file that is gone leaves the stamp without an identity, which differs from the stored one
  // and so forces a new look.
  if (found && ::stat(found->path.c_str(), &info) == 0) {
    stamp.file = {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                  static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_ctim.tv_sec),
                  static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
  }
  return stamp;
}

expected<std::optional<media::FfmpegInfo>, CommandError> FfmpegLookup::get(const AppHandle& app,
                                                                           store::Store& store) {
  // A look that found nothing is remembered too, and holds until the setting's text changes.
  if (stamp_ && stamp_of(store, found_) == *stamp_) return found_;
  auto found = find_ffmpeg(app, store);
  // A failed look leaves the remembered answer and its stamp untouched.
  if (!found) return found;
  found_ = *found;
  // Taken after found_ is replaced, as the stamp must describe the new file and not the former
  // one.
  stamp_ = stamp_of(store, found_);
  return found;
}

void emit_media_progress(AppHandle& app, std::string_view task_id, std::string_view phase,
                         std::optional<float> ratio) {
  app.emit("media://progress", json::write(media::MediaProgress{std::string(task_id), std::string(phase), ratio}));
}

}  // namespace mavren::app
