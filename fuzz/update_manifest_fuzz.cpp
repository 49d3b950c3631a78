// The release manifest an update endpoint answers, read as check() reads it and then taken as far as the
// download would take it: the version against the running one, the package address and its signature. The
// manifest is read for a build with and without an installer kind, so both target-name lists are tried.
// A version written back parses to itself; the order against the running version is the same both ways.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/url_scope.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace {

using namespace mavren::update;

UpdaterConfig config_for(std::optional<std::string> bundle_type) {
  UpdaterConfig config;
  config.current_version = "1.2.0";
  config.bundle_type = std::move(bundle_type);
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UpdaterConfig configs[] = {config_for(std::nullopt), config_for("appimage")};
  static const SemVer running = *SemVer::parse("1.2.0");
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  for (const auto& config : configs) {
    auto manifest = read_manifest(body, config);
    if (!manifest) continue;
    const SemVer& version = manifest->version;
    auto again = SemVer::parse(version.to_string());
    if (!again || again->to_string() != version.to_string() || compare(*again, version) != 0) std::abort();
    if (compare(version, running) != (0 <=> compare(running, version))) std::abort();
    if (!manifest->entry) continue;
    parse_signature(manifest->entry->signature);
    if (auto url = mavren::config::parse_url(manifest->entry->url)) {
      auto reparsed = mavren::config::parse_url(url->normalized);
      if (!reparsed || reparsed->normalized != url->normalized) std::abort();
    }
  }
  return 0;
}
