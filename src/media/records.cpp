/*
 * Turns the media records into the JSON objects the page reads and checks beforehand that an
 * ffmpeg path can be written at all. The writers return plain values and cannot refuse a path, so
 * check_writable has to be called before them. Source names come from one table that serves both
 * to_string and the JSON codec.
 */
#include "media/records.h"

#include <array>

#include "common/text.h"

namespace mavren::media {
namespace {

// Indexed by the enum's numeric value, so the order must stay settings 0, managed 1, system 2.
constexpr std::array<std::string_view, 3> kFfmpegSource{"settings", "managed", "system"};

}  // namespace

std::string_view to_string(FfmpegSource value) { return kFfmpegSource.at(static_cast<std::size_t>(value)); }

expected<void, json::Error> check_writable(const FfmpegInfo& info) {
  if (!text::is_valid_utf8(info.path.native())) {
    return unexpected(json::Error{"path contains invalid UTF-8 characters"});
  }
  return {};
}

expected<void, json::Error> check_writable(const FfmpegStatus& status) {
  // Without a location there is no path to check, so the status passes.
  return status.location ? check_writable(*status.location) : expected<void, json::Error>();
}

}  // namespace mavren::media

namespace mavren::json {

MAVREN_JSON_ENUM_DEFINITION(media::FfmpegSource, media::kFfmpegSource)

Value Codec<media::MediaProgress>::write(const media::MediaProgress& p) {
  // The ratio goes through the optional's writer, which turns none, NaN and infinity into null.
  return object({{"taskId", p.task_id}, {"phase", p.phase}, {"ratio", json::write(p.ratio)}});
}

Value Codec<media::FfmpegInfo>::write(const media::FfmpegInfo& info) {
  return object({{"path", info.path.native()}, {"source", json::write(info.source)}, {"version", info.version}});
}

Value Codec<media::FfmpegStatus>::write(const media::FfmpegStatus& s) {
  return object({{"location", json::write(s.location)},
                 {"canInstall", s.can_install},
                 {"installVersion", json::write(s.install_version)},
                 {"installSize", json::write(s.install_size)},
                 {"license", json::write(s.license)},
                 {"downloadedFrom", json::write(s.downloaded_from)},
                 {"settingsPath", json::write(s.settings_path)},
                 {"installing", s.installing}});
}

Value Codec<media::PreparedUpload>::write(const media::PreparedUpload& u) {
  return object({{"path", u.path},
                 {"name", u.name},
                 {"mime", u.mime},
                 {"sizeBytes", u.size_bytes},
                 {"compressed", u.compressed}});
}

}  // namespace mavren::json
