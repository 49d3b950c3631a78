// Request-path resolution over the program's own asset table on an arbitrary request path: whatever the
// path, the answer is one of the table's assets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/embedded_assets.h"
#include "config/web_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren::config;
  static const EmbeddedAssetTable table = [] {
    auto t = embedded_web_assets();
    if (!t) std::abort();
    return *t;
  }();
  static const ContentSecurityPolicy policy{{"default-src", "'self'"}, {"script-src", "'self'"}};
  auto response = resolve_request(table, policy, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!response) return 0;
  auto stored = table.read_asset(response->key);
  if (!stored || *stored != response->body) std::abort();
  return 0;
}
