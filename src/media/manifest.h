// The compiled-in document of mirrored ffmpeg builds, one entry per platform, and the choice of this
// platform's entry and its download addresses. Pure functions over constant data: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "media/media_error.h"

namespace mavren::media {

enum class ArchiveKind : std::uint8_t { zip = 0, tar_xz = 1 };

// Where the maintainers took a build from. Required by the schema; the client reads none of it.
struct Source {
  std::string url;
  std::string sha256;
  ArchiveKind archive = ArchiveKind::zip;
  std::string binary_path;

  friend bool operator==(const Source&, const Source&) = default;
};

// One mirrored build.
struct Entry {
  std::string platform;  // e.g. "linux-x86_64"
  std::string version;   // names the managed install's folder
  std::string license;
  std::string file;           // download asset name, substituted for "{file}"
  std::string binary_sha256;  // of the unpacked executable, 64 lower-case hex digits
  std::uint64_t binary_size = 0;
  std::uint64_t download_size = 0;
  Source source;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct FfmpegManifest {
  std::string release;                 // substituted for "{release}"
  std::vector<std::string> downloads;  // address templates, in the order they are tried
  std::vector<Entry> ffmpeg;           // in document order

  friend bool operator==(const FfmpegManifest&, const FfmpegManifest&) = default;
};

// This build's platform key: the system's word, a hyphen, the architecture's word ("linux-x86_64").
std::string_view current_platform_key();

// Reads a manifest document strictly (every listed key required, none twice, unknown keys skipped).
expected<FfmpegManifest, json::Error> parse_manifest(std::string_view text);

// The document as the build embedded it, byte for byte.
std::string_view builtin_manifest_text();

// Parses the embedded document afresh on every call. A document that does not parse is a defect of the
// build: the process ends with "内置的 ffmpeg-manifest.json 必须是合法 JSON" and the reader's error.
FfmpegManifest load_builtin_manifest();

// The first entry whose platform equals `platform_key` byte for byte, or UnsupportedPlatform carrying the
// key. The reference lives as long as `manifest`.
expected<std::reference_wrapper<const Entry>, MediaError> entry_for_platform(const FfmpegManifest& manifest,
                                                                             std::string_view platform_key);
// entry_for_platform with current_platform_key().
expected<std::reference_wrapper<const Entry>, MediaError> entry_for_current_platform(const FfmpegManifest& manifest);

// Every "{release}" replaced by `release`, then every "{file}" by `file`; nothing escaped or checked.
std::string expand_url_template(std::string_view url_template, std::string_view release, std::string_view file);

// One address per template of `downloads`, in their order.
std::vector<std::string> download_urls(const FfmpegManifest& manifest, const Entry& entry);

}  // namespace mavren::media

namespace mavren::json {
MAVREN_JSON_CODEC(media::ArchiveKind);
MAVREN_JSON_READER(media::Source);
MAVREN_JSON_READER(media::Entry);
MAVREN_JSON_READER(media::FfmpegManifest);
}  // namespace mavren::json
