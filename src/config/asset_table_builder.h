// Build-time side of the embedded web assets: turns a front-end folder into the blob that
// `EmbeddedAssetTable::from_blob` reads. Used by the asset generator program and by the tests; the client
// itself never links it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mavren::config {

// Every regular file below `folder` (links followed) under the key "/" + its relative path with "/"
// separators. Each distinct content is one brotli stream (quality 11, 22-bit window); files with equal
// contents share it. Script keys (".js") give the sorted script hash sources, duplicates kept; each HTML page
// (".html") gets the hash sources of its inline script elements. The output depends only on the files'
// paths and contents. Error: a one-line reason (unreadable folder or file, compression failure).
expected<std::vector<std::uint8_t>, std::string> build_asset_table(const std::filesystem::path& folder);

// The text of each inline script element of an HTML page (one without a "src" attribute), exactly the
// bytes between its opening and closing tags, in document order. Comments are skipped; an unclosed
// element runs to the end of the page.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace mavren::config
