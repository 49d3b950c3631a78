// Media-tool records that the page receives, with their JSON forms.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace mavren::media {

// Payload of "media://progress". Phases: "import", "compress", "download", "download_mirror", "verify".
struct MediaProgress {
  std::string task_id;  // the recording's id, or "ffmpeg-install"
  std::string phase;
  std::optional<float> ratio;  // 0..1; none (or not finite) is written as null

  friend bool operator==(const MediaProgress&, const MediaProgress&) = default;
};

// Which candidate a working ffmpeg was.
enum class FfmpegSource : std::uint8_t { settings = 0, managed = 1, system = 2 };
std::string_view to_string(FfmpegSource value);

// A working ffmpeg: the executable exactly as it was tried, where it came from, the version it printed.
struct FfmpegInfo {
  std::filesystem::path path;
  FfmpegSource source = FfmpegSource::system;
  std::string version;

  friend bool operator==(const FfmpegInfo&, const FfmpegInfo&) = default;
};

// The answer of `media_ffmpeg_status`; every member always written, null for none.
struct FfmpegStatus {
  std::optional<FfmpegInfo> location;
  bool can_install = false;
  std::optional<std::string> install_version;
  std::optional<std::uint64_t> install_size;
  std::optional<std::string> license;
  std::optional<std::string> downloaded_from;
  std::optional<std::string> settings_path;
  bool installing = false;

  friend bool operator==(const FfmpegStatus&, const FfmpegStatus&) = default;
};

// The answer of `media_prepare_upload`.
struct PreparedUpload {
  std::string path;  // lossy text form of the file's path
  std::string name;
  std::string mime;
  std::uint64_t size_bytes = 0;
  bool compressed = false;

  friend bool operator==(const PreparedUpload&, const PreparedUpload&) = default;
};

// A path that is not valid UTF-8 has no JSON form: an answer carrying one must fail with this check's error
// ("path contains invalid UTF-8 characters") instead of being written (the writer would put U+FFFD in).
expected<void, json::Error> check_writable(const FfmpegInfo& info);
expected<void, json::Error> check_writable(const FfmpegStatus& status);

}  // namespace mavren::media

namespace mavren::json {
MAVREN_JSON_CODEC(media::FfmpegSource);
MAVREN_JSON_WRITER(media::MediaProgress);
MAVREN_JSON_WRITER(media::FfmpegInfo);
MAVREN_JSON_WRITER(media::FfmpegStatus);
MAVREN_JSON_WRITER(media::PreparedUpload);
}  // namespace mavren::json
