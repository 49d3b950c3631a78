/*
 * Finds a usable ffmpeg by running candidates with -version and reading the first output line.
 * locate_ffmpeg tries the explicit path, then the managed install, then the first match on PATH,
 * then a few package managers' link folders, and the first candidate that answers wins. A
 * candidate that fails is passed over without an error. The installer uses the same path layout
 * and the same test run.
 */
#include "media/locator.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/text.h"
#include "media/child_process.h"

namespace mavren::media {
namespace {

// The trailing space is part of the match, so what follows it starts at the version.
constexpr std::string_view kVersionPrefix = "ffmpeg version ";

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  // Keeps an unset variable apart from an empty one; constructing a string from null would be
  // undefined.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// execvp's rule for one PATH folder: a file there that we may execute. Relative folders (an empty entry
// means the working folder) are not searched: the working folder of a desktop program is arbitrary.
std::optional<std::filesystem::path> search_path(const std::optional<std::string>& path_var) {
  if (!path_var) return std::nullopt;
  std::string_view rest = *path_var;
  for (;;) {
    const auto colon = rest.find(':');
    // Without a colon, find gives npos and substr takes the whole remainder, so the last folder
    // needs no special case.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      const auto candidate = std::filesystem::path(folder) / kFfmpegExecutableName;
      std::error_code ec;
      // Directories can pass the X_OK test as well, hence the check for a regular file.
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    // For "/a:/b" the colon is at 2, leaving "/b". For "/a:" the remainder is empty, which is
    // skipped before the loop ends.
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

LocatorEnvironment LocatorEnvironment::from_process() {
  // The values are positional and must follow the order of the struct's fields.
  return {env_var("PATH"), env_var("LOCALAPPDATA"), env_var("USERPROFILE"), env_var("ChocolateyInstall")};
}

std::filesystem::path installed_ffmpeg_path(const std::filesystem::path& tools_dir, std::string_view version) {
  // For version 9.0.2 this is ffmpeg/9.0.2 under the tools folder. Installing, reading the origin
  // and locating all rely on this one layout.
  return tools_dir / "ffmpeg" / std::filesystem::path(std::string(version)) / kFfmpegExecutableName;
}

std::optional<std::string> version_from_output(std::string_view output) {
  const std::string text = text::lossy_utf8(output);
  std::string_view line = text;
  const auto newline = line.find('\n');
  if (newline != std::string_view::npos) {
    line = line.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.empty() || !line.starts_with(kVersionPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kVersionPrefix.size());
  const std::string_view trimmed = text::trim(rest);
  // Nothing but white space after the prefix still counts as an answer, so the result is that
  // remainder and not none.
  if (trimmed.empty()) return std::string(rest);
  // The first run of characters up to the next white space: trim each growing prefix's end.
  std::size_t end = 0;
  while (end < trimmed.size()) {
    // Steps over a whole UTF-8 character, as continuation bytes have the top bits 10, so trim is
    // not handed a fragment. A character that trims to nothing is white space and ends the word.
    std::size_t next = end + 1;
    while (next < trimmed.size() && (static_cast<unsigned char>(trimmed[next]) & 0xC0) == 0x80) ++next;
    if (text::trim(trimmed.substr(end, next - end)).empty()) break;
    end = next;
  }
  return std::string(trimmed.substr(0, end));
}

std::optional<std::string> ffmpeg_version_line(const std::filesystem::path& executable,
                                               std::chrono::milliseconds timeout) {
  auto run = run_captured(executable, {"-version"}, timeout);
  // A failed start, a timeout and a non-zero exit all mean the same to callers: not a working
  // ffmpeg.
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  return version_from_output(run->out);
}

std::optional<FfmpegInfo> locate_ffmpeg(const std::optional<std::string>& explicit_path,
                                        const std::filesystem::path& tools_dir,
                                        const std::optional<std::string>& managed_version,
                                        const LocatorEnvironment& env) {
  auto probe = [](const std::filesystem::path& path, FfmpegSource source) -> std::optional<FfmpegInfo> {
    auto version = ffmpeg_version_line(path);
    if (!version) return std::nullopt;
    return FfmpegInfo{path, source, std::move(*version)};
  };

  if (explicit_path) {
    // A configured path that does not answer falls through to the other places.
    if (auto found = probe(*explicit_path, FfmpegSource::settings)) return found;
  }
  if (managed_version) {
    const auto managed = installed_ffmpeg_path(tools_dir, *managed_version);
    std::error_code ec;
    // Spares starting a process for a version that is not installed.
    if (std::filesystem::exists(managed, ec)) {
      if (auto found = probe(managed, FfmpegSource::managed)) return found;
    }
  }

  std::vector<std::filesystem::path> linked;
  auto add_linked = [&](const std::optional<std::string>& base, std::initializer_list<const char*> parts) {
    if (!base) return;
    std::filesystem::path candidate(*base);
    for (const char* part : parts) candidate /= part;
    candidate /= kFfmpegExecutableName;
    std::error_code ec;
    // Only files that exist are kept, in the order of the calls below, which is also the order
    // they are probed in.
    if (std::filesystem::is_regular_file(candidate, ec)) linked.push_back(std::move(candidate));
  };
  add_linked(env.local_app_data, {"Microsoft", "WinGet", "Links"});
  add_linked(env.user_profile, {"scoop", "shims"});
  add_linked(env.chocolatey_install, {"bin"});

  // search_path gives one file at most, so if that one fails its probe, later PATH folders are not
  // tried and the link folders come next.
  if (auto on_path = search_path(env.path)) {
    if (auto found = probe(*on_path, FfmpegSource::system)) return found;
  }
  for (const auto& candidate : linked) {
    if (auto found = probe(candidate, FfmpegSource::system)) return found;
  }
  return std::nullopt;
}

}  // namespace mavren::media
