// The asset protocol's rules: which local file a request of asset://localhost/<percent-encoded absolute path>
// (or http://asset.localhost/...) names, whether the page may read it, and which bytes of it to answer.
//
// A file is served only when it lies inside the asset scope (config::asset_scope_allows, "$APPDATA" being the
// application-data folder) as its real path, is a regular file, and its path has no ".." segment. The file is
// opened first and judged again by what was opened, so a link swapped in meanwhile leads nowhere. Pure rules
// and file-system reads; any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace mavren::app {

// What a Range header asks of a file of `size` bytes. One range of the forms "bytes=a-b", "bytes=a-" and
// "bytes=-n" is honoured; no header, another unit, several ranges or a malformed header mean the whole file.
struct ByteRange {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // whole: the size
};
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

// The MIME type sent for a file, by its extension (letter case ignored); application/octet-stream when
// unknown.
std::string_view asset_mime_type(const std::filesystem::path& file);

// The file a request names: the absolute path of asset://localhost/<path> or http://asset.localhost/<path>,
// percent escapes decoded (query dropped). None for another address, a malformed escape, a NUL, a relative
// path or a ".." segment.
std::optional<std::filesystem::path> asset_request_path(std::string_view uri);

// One answer of the asset protocol.
struct AssetAnswer {
  unsigned status = 200;  // 200, 206; 403 refused, 404 no such file, 416 range outside the file
  std::string mime_type;
  UniqueFd file;  // for 200 and 206
  std::uint64_t offset = 0, length = 0;
  std::string content_range;  // 206: "bytes a-b/size"; 416: "bytes */size"
};

// Judges and opens the file `uri` names for the request's Range header (empty when none).
AssetAnswer answer_asset_request(std::string_view uri, std::string_view range, std::span<const std::string> scope,
                                 const std::filesystem::path& app_data);

}  // namespace mavren::app
