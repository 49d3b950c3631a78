// The ffmpeg manifest reader on arbitrary text, then the platform choice and the address expansion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren::media;
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const Entry& entry : manifest->ffmpeg) {
    auto found = entry_for_platform(*manifest, entry.platform);
    if (found) download_urls(*manifest, found->get());
  }
  return 0;
}
