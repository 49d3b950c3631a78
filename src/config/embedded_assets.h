// The web user interface compiled into the program, and how a request for the page's own origin is answered.
//
// What the shell uses (all of it immutable, safe from any thread at once, no lock):
//   const EmbeddedAssetTable& table = embedded_web_assets();            // "config/web_assets.h"
//   const AppConfiguration& config = ...;                                 // "config/app_configuration.h"
//   std::optional<AssetResponse> r = resolve_request(table, config.csp, uri_path);
//   r->body, r->mime_type, r->content_security_policy (set for HTML pages only), r->key.
// `uri_path` is the path of the request URI alone ("/", "/widget", "/assets/app.js"), without query or
// fragment, still percent-encoded. Nothing means not found (already logged).
//
// The table is one blob written at build time by the asset generator (asset_table_builder.h): every file of
// the front-end folder compressed as one brotli stream (identical files share one), a build-time hash index
// over the keys for constant-time lookup, and the CSP hash sources of the scripts.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/content_security_policy.h"

namespace mavren::config {

// A view over a table blob. Copying copies the view, never the data; the blob must outlive every copy.
class EmbeddedAssetTable {
 public:
  // Checks the blob's layout once (every offset in bounds), so no later call can read outside it.
  // Error: a one-line reason.
  static expected<EmbeddedAssetTable, std::string> from_blob(std::span<const std::uint8_t> blob);

  // The uncompressed contents of the asset under `key` ("/index.html": one leading "/", "/" separators).
  // Nothing when the key is absent or its stream does not decode. A new buffer each call; nothing cached.
  std::optional<std::vector<std::uint8_t>> read_asset(std::string_view key) const;

  // Every key with its stored (compressed) stream, in key order. Keys that share a stream share the span.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;

  // The script hash sources of every script file, then those of the inline scripts of `page_key` (none
  // when the key is no page). Sorted by text within each group, duplicates kept.
  std::vector<HashSource> page_hash_sources(std::string_view page_key) const;

 private:
  explicit EmbeddedAssetTable(std::span<const std::uint8_t> blob) : blob_(blob) {}
  std::optional<std::uint32_t> find(std::string_view key) const;

  std::span<const std::uint8_t> blob_;
};

struct AssetResponse {
  std::string key;  // the asset that answered, after the fall-backs
  std::vector<std::uint8_t> body;
  std::string mime_type;
  // The policy to send with an HTML page: `policy` plus the page's hash sources; none for other files.
  std::optional<std::string> content_security_policy;
};

// Answers a request for the page's own origin. The path is percent-decoded (invalid UTF-8 replaced) and
// normalised to a key; when that key is absent, key + ".html", key + "/index.html" and at last
// "/index.html" are tried, so every path without an asset shows the single-page application, whose own
// router handles it. Nothing when even "/index.html" is missing.
std::optional<AssetResponse> resolve_request(const EmbeddedAssetTable& table, const ContentSecurityPolicy& policy,
                                             std::string_view uri_path);

// The MIME type the shell sends for a key, by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);

}  // namespace mavren::config
