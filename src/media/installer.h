// The client's own ffmpeg: downloaded from the manifest's addresses, decompressed while it arrives, checked
// against the manifest's size and digest, test-run, and moved into the managed install folder with an
// `origin` file naming the address it came from.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media/manifest.h"
#include "media/media_error.h"

namespace mavren::media {

// One progress report of an install.
struct DownloadProgress {
  std::optional<std::uint64_t> total;  // compressed bytes expected: Content-Length, else the entry's download_size
  std::uint64_t downloaded = 0;        // compressed bytes received from the current address
  unsigned source = 0;                 // index of the current address
  bool verifying = false;              // the stream has ended and the checks run

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

struct InstalledFfmpeg {
  std::filesystem::path path;
  std::optional<std::string> origin;
};

using ProgressFn = std::function<void(const DownloadProgress&)>;

// The most memory the xz decoder may take: the download is not verified until it has been decoded.
inline constexpr std::uint64_t kXzMemoryLimit = 256ull << 20;

// Installs `entry` under `tools`/ffmpeg/<version>, trying `urls` in order; returns at once when a working
// executable is already installed there. `on_progress` is called on this thread. `cancel` is read before each
// attempt and while data arrives; a cancel also ends a stalled transfer within a tenth of a second. Redirects
// are followed to https addresses only. Blocking: call it from the blocking pool.
expected<InstalledFfmpeg, MediaError> install_ffmpeg(const Entry& entry, const std::vector<std::string>& urls,
                                                     const std::filesystem::path& tools, const ProgressFn& on_progress,
                                                     std::shared_ptr<std::atomic<bool>> cancel,
                                                     std::string_view user_agent);

// The trimmed text of the version's `origin` file; none when unreadable, not UTF-8 or blank.
std::optional<std::string> read_origin(const std::filesystem::path& tools, std::string_view version);

// Two lower-case hex digits per byte.
std::string hex_digest(const std::array<unsigned char, 32>& digest);

// "Not Found" for 404 and the other standard reason phrases; empty for a code without one.
std::string_view reason_phrase(int status);

}  // namespace mavren::media
