// The search for a working ffmpeg: the path the user chose, the client's own install under the tools
// folder, then the system's executable search. Every call looks afresh and keeps nothing. Blocking (it runs
// child processes one after the other): call it from the blocking pool, never from the main loop.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media/records.h"

namespace mavren::media {

// A probe that has not ended after this long is killed, reaped and counts as not working. The bound is for a
// program that never answers, not for a slow one: on a loaded machine a working ffmpeg (or the script a
// package manager puts in its place) may take seconds to start. The client's end kills a probe at once.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{60000};

// The executable's name in every candidate folder on this platform.
inline constexpr std::string_view kFfmpegExecutableName = "ffmpeg";

// The environment variables the search reads; none for an unset one. `from_process` reads the current
// environment (any thread, as long as nothing changes the environment meanwhile).
struct LocatorEnvironment {
  std::optional<std::string> path;                // PATH
  std::optional<std::string> local_app_data;      // LOCALAPPDATA: <it>/Microsoft/WinGet/Links/ffmpeg
  std::optional<std::string> user_profile;        // USERPROFILE: <it>/scoop/shims/ffmpeg
  std::optional<std::string> chocolatey_install;  // ChocolateyInstall: <it>/bin/ffmpeg

  static LocatorEnvironment from_process();
};

// The managed executable: `tools_dir`/ffmpeg/`version`/ffmpeg. Builds the path only.
std::filesystem::path installed_ffmpeg_path(const std::filesystem::path& tools_dir, std::string_view version);

// Runs `executable` with the single argument "-version" and answers the version word of its first output
// line ("ffmpeg version 9.0.2 ..." gives "9.0.2"), or none when it cannot start, does not end within
// `timeout`, exits with a code other than 0, or its first line does not begin "ffmpeg version ".
std::optional<std::string> ffmpeg_version_line(const std::filesystem::path& executable,
                                               std::chrono::milliseconds timeout = kVersionProbeTimeout);

// The version word of a probe's standard output (the same rule as above, without the run), for tests.
std::optional<std::string> version_from_output(std::string_view output);

// The first working candidate, in this order: `explicit_path` as given (source settings); the managed
// install when `managed_version` is given and something exists there (managed); the first executable file
// named ffmpeg in an absolute folder of PATH (system); then the package managers' link folders from the
// other variables, those that are regular files (system). None when nothing works.
std::optional<FfmpegInfo> locate_ffmpeg(const std::optional<std::string>& explicit_path,
                                        const std::filesystem::path& tools_dir,
                                        const std::optional<std::string>& managed_version,
                                        const LocatorEnvironment& env = LocatorEnvironment::from_process());

}  // namespace mavren::media
