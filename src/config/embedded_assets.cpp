/*
 * Serves files from one binary table of brotli streams, found by key through a hash index. A table
 * comes from a factory that checks the offsets, counts and indexes once; the lookups afterwards
 * read records without further bounds checks and depend on that. A request path is turned into a
 * key and tried with several fall-backs. The first file that can be read is decompressed and
 * returned with its MIME type, and an HTML page also gets the policy extended by its script
 * hashes.
 */
#include "config/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/log.h"
#include "common/text.h"
#include "config/asset_table_format.h"

namespace mavren::config {
namespace {

namespace fmt = asset_format;

// Assembles a little-endian word byte by byte, so neither the host's byte order nor the alignment
// of the offset matters: bytes 01 02 00 00 give 513. The caller must make sure that four bytes are
// there.
std::uint32_t load_word(std::span<const std::uint8_t> blob, std::uint64_t offset) {
  const std::uint8_t* p = blob.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reads records of `words` words from a section; only used after `from_blob` has checked the bounds.
struct Section {
  std::span<const std::uint8_t> blob;
  std::uint32_t offset;
  std::uint32_t words;

  // With 3 words per record, word 1 of record 2 lies (2 * 3 + 1) * 4 = 28 bytes into the section.
  // The product is taken in 64 bits so that a large record number cannot wrap.
  std::uint32_t at(std::uint32_t record, std::uint32_t word) const {
    return load_word(blob, offset + (std::uint64_t{record} * words + word) * 4);
  }
};

std::uint32_t header(std::span<const std::uint8_t> blob, fmt::Field field) { return load_word(blob, field * 4); }

Section section(std::span<const std::uint8_t> blob, fmt::Field offset_field, std::uint32_t words) {
  return {blob, header(blob, offset_field), words};
}

// The view points into the blob and has no terminating zero.
std::string_view text_at(std::span<const std::uint8_t> blob, std::uint32_t offset, std::uint32_t length) {
  return {reinterpret_cast<const char*>(blob.data()) + offset, length};
}

// Decompresses one whole stream in steps of up to 4096 bytes. Cut-short, damaged or overlong input
// yields nothing, never a partial file.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  // The compressed size is a first guess; the vector grows when the output is larger.
  out.reserve(stream.size());
  std::array<std::uint8_t, 4096> buffer;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  for (;;) {
    // The output pointer starts afresh in each round, while the input pointer and count are
    // advanced by the decoder and must survive between rounds.
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Done before looking at the result, because the round that reports success can also have
    // produced the last bytes.
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the stored data is not what the generator wrote.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Applies to the enclosing loop, which goes on with an emptied buffer.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is cut short
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4. Zero needs its
// own test, as it would pass the second one.
bool is_power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

// The checks build on each other: the header's length before its fields, the sections' bounds
// before their records, and the records before the indexes in them. Moving one forward could read
// outside the blob.
expected<EmbeddedAssetTable, std::string> EmbeddedAssetTable::from_blob(std::span<const std::uint8_t> blob) {
  const std::uint64_t size = blob.size();
  if (size < fmt::kHeaderFields * 4) return unexpected<std::string>("asset table: shorter than its header");
  if (text_at(blob, 0, 4) != fmt::kMagic) return unexpected<std::string>("asset table: not an asset table");
  if (header(blob, fmt::kFormatVersion) != fmt::kVersion)
    return unexpected<std::string>("asset table: unknown format version");
  // Sizes must be equal, so a truncated blob and one with bytes appended are both refused.
  if (header(blob, fmt::kTotalSize) != size) return unexpected<std::string>("asset table: size mismatch");

  const std::uint32_t files = header(blob, fmt::kFileCount);
  const std::uint32_t slots = header(blob, fmt::kSlotCount);
  const std::uint32_t streams = header(blob, fmt::kStreamCount);
  const std::uint32_t script_hashes = header(blob, fmt::kScriptHashCount);
  const std::uint32_t pages = header(blob, fmt::kPageCount);
  const std::uint32_t page_hashes = header(blob, fmt::kPageHashCount);
  // The lookup masks with slots - 1, which needs a power of two. More slots than files leaves at
  // least one slot empty when each file takes one, and an empty slot is what ends a search for an
  // absent key.
  if (!is_power_of_two(slots) || slots <= files) return unexpected<std::string>("asset table: bad slot count");

  // Adds in 64 bits. In 32 bits an offset of 0xFFFFFFFF plus a length of 1 would wrap to 0 and
  // pass.
  const auto fits = [size](std::uint64_t offset, std::uint64_t length) { return offset + length <= size; };
  const struct {
    fmt::Field offset;
    std::uint32_t count;
    std::uint32_t words;
  } sections[] = {
      {fmt::kFilesOffset, files, fmt::kFileWords},       {fmt::kSlotsOffset, slots, 1},
      {fmt::kStreamsOffset, streams, fmt::kStreamWords}, {fmt::kScriptHashesOffset, script_hashes, fmt::kTextWords},
      {fmt::kPagesOffset, pages, fmt::kPageWords},       {fmt::kPageHashesOffset, page_hashes, fmt::kTextWords}};
  for (const auto& s : sections) {
    if (!fits(header(blob, s.offset), std::uint64_t{s.count} * s.words * 4))
      return unexpected<std::string>("asset table: section out of bounds");
  }
  // Works for all five record kinds it is called with because words 0 and 1 of each are used as
  // offset and length. It reads the records themselves, so the section bounds must have been
  // checked before.
  const auto texts_fit = [&](Section records, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!fits(records.at(i, 0), records.at(i, 1))) return false;
    }
    return true;
  };
  const Section file_records = section(blob, fmt::kFilesOffset, fmt::kFileWords);
  const Section page_records = section(blob, fmt::kPagesOffset, fmt::kPageWords);
  if (!texts_fit(file_records, files) || !texts_fit(section(blob, fmt::kStreamsOffset, fmt::kStreamWords), streams) ||
      !texts_fit(section(blob, fmt::kScriptHashesOffset, fmt::kTextWords), script_hashes) ||
      !texts_fit(page_records, pages) ||
      !texts_fit(section(blob, fmt::kPageHashesOffset, fmt::kTextWords), page_hashes))
    return unexpected<std::string>("asset table: text or stream out of bounds");
  for (std::uint32_t i = 0; i < files; ++i) {
    // Word 2 of a file record is a stream index counted from 0, so an index equal to the stream
    // count is already out of range.
    if (file_records.at(i, 2) >= streams) return unexpected<std::string>("asset table: bad stream index");
  }
  const Section slot_records = section(blob, fmt::kSlotsOffset, 1);
  for (std::uint32_t i = 0; i < slots; ++i) {
    // Slots hold the file index plus one, with 0 for empty. With 3 files the valid values are 0 to
    // 3, hence ">" and not ">=".
    if (slot_records.at(i, 0) > files) return unexpected<std::string>("asset table: bad slot");
  }
  for (std::uint32_t i = 0; i < pages; ++i) {
    // Words 2 and 3 of a page record are the first hash and the number of hashes. Checking their
    // sum here lets the later loop over them add in 32 bits.
    if (std::uint64_t{page_records.at(i, 2)} + page_records.at(i, 3) > page_hashes)
      return unexpected<std::string>("asset table: bad page hash range");
  }
  return EmbeddedAssetTable(blob);
}

// Open addressing with linear probing: starts at the key's hash slot and walks on, wrapping at the
// end, until the key or an empty slot turns up. With 8 slots and a hash ending in binary 111 it
// looks at slot 7, then (7 + 1) & 7 = 0.
std::optional<std::uint32_t> EmbeddedAssetTable::find(std::string_view key) const {
  const std::uint32_t slots = header(blob_, fmt::kSlotCount);
  const Section slot_records = section(blob_, fmt::kSlotsOffset, 1);
  const Section files = section(blob_, fmt::kFilesOffset, fmt::kFileWords);
  std::uint32_t slot = static_cast<std::uint32_t>(fmt::key_hash(key) & (slots - 1));
  // The probe count ends the loop even if no slot is empty, which the checks on the slot values do
  // not rule out.
  for (std::uint32_t probes = 0; probes < slots; ++probes, slot = (slot + 1) & (slots - 1)) {
    const std::uint32_t entry = slot_records.at(slot, 0);
    if (entry == 0) return std::nullopt;
    // Different keys can share a slot, so the stored text decides. The minus one undoes the shift
    // that keeps 0 free for empty slots.
    if (text_at(blob_, files.at(entry - 1, 0), files.at(entry - 1, 1)) == key) return entry - 1;
  }
  return std::nullopt;
}

// An absent key and a stream that fails to decode give the same empty result, so callers cannot
// tell them apart.
std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::read_asset(std::string_view key) const {
  const std::optional<std::uint32_t> file = find(key);
  if (!file) return std::nullopt;
  const std::uint32_t stream = section(blob_, fmt::kFilesOffset, fmt::kFileWords).at(*file, 2);
  const Section streams = section(blob_, fmt::kStreamsOffset, fmt::kStreamWords);
  return brotli_decode(blob_.subspan(streams.at(stream, 0), streams.at(stream, 1)));
}

// Gives the streams still compressed, in the order of the file records. Names and streams are
// views into the blob and must not outlive it.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> EmbeddedAssetTable::list_assets() const {
  const Section files = section(blob_, fmt::kFilesOffset, fmt::kFileWords);
  const Section streams = section(blob_, fmt::kStreamsOffset, fmt::kStreamWords);
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> assets;
  const std::uint32_t count = header(blob_, fmt::kFileCount);
  assets.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t stream = files.at(i, 2);
    assets.emplace_back(text_at(blob_, files.at(i, 0), files.at(i, 1)),
                        blob_.subspan(streams.at(stream, 0), streams.at(stream, 1)));
  }
  return assets;
}

// Returns the hashes shared by all pages first, then those of the given page. A key without a page
// record gets just the shared ones. Each is marked as a script hash and so ends up in
// "script-src".
std::vector<HashSource> EmbeddedAssetTable::page_hash_sources(std::string_view page_key) const {
  std::vector<HashSource> sources;
  const auto append = [&](Section texts, std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = first; i < first + count; ++i) {
      sources.push_back({HashKind::script, std::string(text_at(blob_, texts.at(i, 0), texts.at(i, 1)))});
    }
  };
  append(section(blob_, fmt::kScriptHashesOffset, fmt::kTextWords), 0, header(blob_, fmt::kScriptHashCount));
  const Section pages = section(blob_, fmt::kPagesOffset, fmt::kPageWords);
  for (std::uint32_t i = 0; i < header(blob_, fmt::kPageCount); ++i) {
    if (text_at(blob_, pages.at(i, 0), pages.at(i, 1)) == page_key) {
      append(section(blob_, fmt::kPageHashesOffset, fmt::kTextWords), pages.at(i, 2), pages.at(i, 3));
      break;
    }
  }
  return sources;
}

namespace {



// "/" followed by the path's segments joined with "/"; empty and "." segments are dropped.
std::string key_for_path(std::string_view path) {
  // "a//./b" becomes "/a/b", and a path without a usable segment becomes "/". A ".." is kept as an
  // ordinary segment and resolves nothing; it is merely part of the text looked up in the table.
  std::string key;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return key.empty() ? "/" : key;
}

}  // namespace

std::optional<AssetResponse> resolve_request(const EmbeddedAssetTable& table, const ContentSecurityPolicy& policy,
                                             std::string_view uri_path) {
  static const auto log = logger("mavren_client_lib::assets");
  // Drops one trailing slash: "/docs/" becomes "/docs", and "/" becomes empty and so stands for
  // "index.html" below.
  if (!uri_path.empty() && uri_path.back() == '/') uri_path.remove_suffix(1);
  // Decoding precedes the split into segments, so an encoded slash separates too: "a%2Fb" leads to
  // the key "/a/b".
  const std::string path = text::lossy_utf8(text::percent_decode(uri_path));
  const std::string key = key_for_path(path.empty() ? std::string_view("index.html") : std::string_view(path));

  // The last fall-back carries the leading "/" of every key: without it every route would be not found.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  // "/settings" is tried as itself, then as "/settings.html", "/settings/index.html" and
  // "/index.html". The last one lets paths that exist only as routes within the page load it, but
  // it also answers a missing "/app.js" with the index page.
  for (const std::string& candidate : candidates) {
    if (candidate != key) log->debug("asset {} not found, trying {}", key, candidate);
    std::optional<std::vector<std::uint8_t>> body = table.read_asset(candidate);
    if (!body) continue;
    // Type and key come from the candidate that was found, not from the request, so a fall-back to
    // the index page is labelled "text/html".
    AssetResponse response{candidate, std::move(*body), std::string(mime_type_for(candidate)), std::nullopt};
    if (candidate.ends_with(".html")) {
      // The policy is rendered per response with the hashes of the page really served; the
      // caller's policy stays unchanged.
      response.content_security_policy = render_policy(with_hash_sources(policy, table.page_hash_sources(candidate)));
    }
    return response;
  }
  // Also reached when the index page is in the table but its stream cannot be decoded.
  log->error("asset {} not found, and no /index.html to fall back to", key);
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},   {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},  {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},      {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".txt", "text/plain"},    {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
  };
  const std::size_t dot = key.rfind('.');
  // The dot must belong to the last segment: in "/v1.2/readme" a slash follows it, so there is no
  // extension.
  if (dot == std::string_view::npos || key.find('/', dot) != std::string_view::npos) return "application/octet-stream";
  // Starts at the last dot and ignores case: "/app.min.JS" gives ".js". The comparison below is
  // for equality, so ".js" does not catch ".json".
  const std::string extension = text::ascii_lower(key.substr(dot));
  for (const auto& [suffix, type] : kTypes) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace mavren::config
