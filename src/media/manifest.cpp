/*
 * Embeds the manifest document in the program's read-only data and turns it into typed records.
 * Loading runs from the two assembler labels through a text view to the JSON readers at the end,
 * which nest: manifest, entry, source. A caller then picks an entry by platform key and expands
 * the manifest's templates with it. Nothing is cached, so the records belong to the caller.
 */
#include "media/manifest.h"

#include <array>
#include <cstdlib>
#include <functional>

#include "common/log.h"

// The document goes into the object file as it stands; MAVREN_FFMPEG_MANIFEST_FILE is its absolute path.
__asm__(
    ".pushsection .rodata.mavren_ffmpeg_manifest,\"a\",@progbits\n"
    ".globl mavren_ffmpeg_manifest_begin\n"
    ".hidden mavren_ffmpeg_manifest_begin\n"
    "mavren_ffmpeg_manifest_begin:\n"
    ".incbin \"" MAVREN_FFMPEG_MANIFEST_FILE "\"\n"
    ".globl mavren_ffmpeg_manifest_end\n"
    ".hidden mavren_ffmpeg_manifest_end\n"
    "mavren_ffmpeg_manifest_end:\n"
    ".popsection\n");

// Declared as an array, because the label's address is the data itself; a pointer would take the
// document's first bytes for an address. C linkage keeps the name equal to the assembler label.
extern "C" const char mavren_ffmpeg_manifest_begin[];
// One past the last byte, used only for the length.
extern "C" const char mavren_ffmpeg_manifest_end[];

namespace mavren::media {
namespace {

// In the order of ArchiveKind's values: zip is 0, tar_xz is 1. Keep both in step.
constexpr std::array<std::string_view, 2> kArchiveKind{"zip", "tar_xz"};

#if defined(_WIN32)
// The words are macros so that neighbouring literals join into one at compile time, as in "linux"
// "-" "x86_64".
#define MAVREN_OS_WORD "windows"
#elif defined(__APPLE__)
#define MAVREN_OS_WORD "macos"
#elif defined(__linux__)
#define MAVREN_OS_WORD "linux"
#else
#error "no platform key for this system"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define MAVREN_ARCH_WORD "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define MAVREN_ARCH_WORD "aarch64"
#else
#error "no platform key for this architecture"
#endif

// Goes on after the inserted text, so a `to` that contains `from` is not expanded again. `from`
// must not be empty: it would match at every position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Views a string literal, so it stays valid for the whole run.
std::string_view current_platform_key() { return MAVREN_OS_WORD "-" MAVREN_ARCH_WORD; }

expected<FfmpegManifest, json::Error> parse_manifest(std::string_view text) {
  return json::read_text<FfmpegManifest>(text);
}

// The length comes from the labels. No zero byte follows the document, so the view's data must not
// be used as a C string.
std::string_view builtin_manifest_text() {
  return {mavren_ffmpeg_manifest_begin,
          static_cast<std::size_t>(mavren_ffmpeg_manifest_end - mavren_ffmpeg_manifest_begin)};
}

FfmpegManifest load_builtin_manifest() {
  auto manifest = parse_manifest(builtin_manifest_text());
  if (!manifest) {
    logger("mavren_media::manifest")
        ->critical("内置的 ffmpeg-manifest.json 必须是合法 JSON{}", manifest.error().message);
    // The document is fixed at build time, so a retry would read the same bytes and fail again.
    std::abort();
  }
  // Without the move, the dereferenced result would be copied, with all its strings and vectors.
  return std::move(*manifest);
}

expected<std::reference_wrapper<const Entry>, MediaError> entry_for_platform(const FfmpegManifest& manifest,
                                                                             std::string_view platform_key) {
  for (const auto& entry : manifest.ffmpeg) {
    // Refers into the manifest's own vector, so changing that vector can leave the reference
    // dangling.
    if (entry.platform == platform_key) return std::cref(entry);
  }
  return unexpected(MediaError::unsupported_platform(std::string(platform_key)));
}

expected<std::reference_wrapper<const Entry>, MediaError> entry_for_current_platform(const FfmpegManifest& manifest) {
  return entry_for_platform(manifest, current_platform_key());
}

// The order shows when a value holds a placeholder: a release of "{file}" is expanded by the
// second pass, while a file named "{release}" stays as it is.
std::string expand_url_template(std::string_view url_template, std::string_view release, std::string_view file) {
  std::string url(url_template);
  replace_all(url, "{release}", release);
  replace_all(url, "{file}", file);
  return url;
}

// The release comes from `manifest` and the file name from `entry`, so both should belong
// together. No templates give an empty list, not an error.
std::vector<std::string> download_urls(const FfmpegManifest& manifest, const Entry& entry) {
  std::vector<std::string> urls;
  urls.reserve(manifest.downloads.size());
  for (const auto& t : manifest.downloads) urls.push_back(expand_url_template(t, manifest.release, entry.file));
  return urls;
}

}  // namespace mavren::media

namespace mavren::json {

MAVREN_JSON_ENUM_DEFINITION(media::ArchiveKind, media::kArchiveKind)

expected<media::Source, Error> Codec<media::Source>::read(const Value& v) {
  // The field list writes straight into this local, which is moved out only on success; on an
  // error the half-filled record is dropped.
  media::Source s;
  return read_record("struct Source", v,
                     {required("url", s.url), required("sha256", s.sha256), required("archive", s.archive),
                      required("binary_path", s.binary_path)})
      .map([&] { return std::move(s); });
}

expected<media::Entry, Error> Codec<media::Entry>::read(const Value& v) {
  media::Entry e;
  return read_record("struct Entry", v,
                     {required("platform", e.platform), required("version", e.version),
                      required("license", e.license), required("file", e.file),
                      required("binary_sha256", e.binary_sha256), required("binary_size", e.binary_size),
                      required("download_size", e.download_size), required("source", e.source)})
      .map([&] { return std::move(e); });
}

// The "ffmpeg" array goes through the entry reader and from there the source reader, so one bad
// entry fails the whole document.
expected<media::FfmpegManifest, Error> Codec<media::FfmpegManifest>::read(const Value& v) {
  media::FfmpegManifest m;
  return read_record("struct FfmpegManifest", v,
                     {required("release", m.release), required("downloads", m.downloads),
                      required("ffmpeg", m.ffmpeg)})
      .map([&] { return std::move(m); });
}

}  // namespace mavren::json
