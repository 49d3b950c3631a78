// The embedded-asset table reader over arbitrary bytes: a blob that passes the layout check must never lead a
// later call to read outside it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "config/embedded_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren::config;
  // A copy of exactly `size` bytes, so that ASan sees any read past the blob.
  std::vector<std::uint8_t> blob(data, data + size);
  auto table = EmbeddedAssetTable::from_blob(std::span<const std::uint8_t>(blob.data(), blob.size()));
  if (!table) return 0;
  for (const auto& [key, stream] : table->list_assets()) {
    table->read_asset(key);
    table->page_hash_sources(key);
  }
  table->read_asset("/index.html");
  table->page_hash_sources("/absent.html");
  const ContentSecurityPolicy policy{{"default-src", "'self'"}, {"script-src", "'self'"}};
  for (const char* path : {"/", "/widget", "/assets/app.js", "/%2e%2e/x"}) resolve_request(*table, policy, path);
  return 0;
}
