/*
 * Packs a folder of web files into one binary blob that can be searched by path. Files are first
 * read into a sorted map; then one pass over that map hashes the contents, compresses each
 * distinct content once and collects the script hashes, using inline_scripts for HTML pages. The
 * section offsets are computed from the resulting counts, and the sections are written in exactly
 * that order. Stream positions and header words are patched in last, because they depend on sizes
 * known only then. Failures come back as text in place of a blob.
 */
#include "config/asset_table_builder.h"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "common/text.h"
#include "config/asset_table_format.h"
#include "config/content_security_policy.h"

namespace mavren::config {
namespace {

namespace fmt = asset_format;

// Base-2 logarithm of the compression window, so 22 means about 4 MiB.
constexpr int kWindowBits = 22;

// Streaming encoder: unlike the one-shot call it writes the 22-bit window into the header of an empty
// file too, so every stored stream starts the same way.
expected<std::string, std::string> brotli_encode(std::string_view input) {
  // The smart pointer destroys the encoder on the error returns as well as on success.
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  // Parameters must be set before the first compress call, since brotli refuses them once encoding
  // has started.
  if (!encoder || !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, BROTLI_MAX_QUALITY) ||
      !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, kWindowBits))
    return unexpected<std::string>("brotli: cannot set up the encoder");
  std::string out;
  const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t available_in = input.size();
  std::uint8_t buffer[1 << 16];
  // The whole input is in memory, so FINISH is passed from the first call. Output larger than the
  // 64 KiB buffer takes several turns, while next_in and available_in keep the encoder's place in
  // the input. An empty input still takes a turn and yields a short, valid stream.
  while (!BrotliEncoderIsFinished(encoder.get())) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out,
                                     &next_out, nullptr))
      return unexpected<std::string>("brotli: compression failed");
    // The encoder advances next_out, so the difference is what this turn produced, often less than
    // a full buffer.
    out.append(reinterpret_cast<const char*>(buffer), next_out - buffer);
  }
  return out;
}

expected<std::string, std::string> read_file(const std::filesystem::path& file) {
  // Binary mode keeps line endings as they are on disk; the hashes are taken over these exact
  // bytes.
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return unexpected("cannot open " + file.string());
  std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return unexpected("cannot read " + file.string());
  return contents;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Case-insensitive search for an ASCII `needle` (given in lower case) from `from`.
std::size_t find_lower(std::string_view haystack, std::string_view needle, std::size_t from) {
  // Only the haystack's letters are folded, so an upper-case letter in the needle would never
  // match. `from` may equal the haystack's size, which finds nothing, but must not exceed it.
  const auto found =
      std::search(haystack.begin() + from, haystack.end(), needle.begin(), needle.end(),
                  [](char c, char lower) { return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == lower; });
  return found == haystack.end() ? std::string_view::npos : static_cast<std::size_t>(found - haystack.begin());
}

// Little-endian words and raw bytes, appended in section order.
class BlobWriter {
 public:
  // Shifting instead of copying memory puts the low byte first whatever the byte order of the
  // build machine.
  void word(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  // `index` counts words, not bytes, and the word must already have been written, since this
  // overwrites without growing the buffer.
  void set_word(std::size_t index, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[index * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  void raw(std::string_view data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

// Scans forward, at each turn handling whichever comes first, a comment or a script tag. The
// returned views point into `html`, which must outlive them.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t comment = html.find("<!--", pos);
    std::size_t open = find_lower(html, "<script", pos);
    while (open != std::string_view::npos && open + 7 < html.size() && !is_space(html[open + 7]) &&
           html[open + 7] != '>' && html[open + 7] != '/')
      open = find_lower(html, "<script", open + 7);  // "<scripts>" and the like are other elements
    if (open == std::string_view::npos) break;
    // A missing comment is npos, the largest value, so it never counts as coming before the tag.
    if (comment < open) {
      const std::size_t end = html.find("-->", comment + 4);
      if (end == std::string_view::npos) break;
      // The tag found above may lie inside this comment, so both searches start again after it.
      pos = end + 3;
      continue;
    }
    // The opening tag's attributes, quoted values taken whole.
    bool has_src = false;
    std::size_t i = open + 7;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      // A stray "=" here gives an empty name, but the value branch below then consumes it, so the
      // loop still advances.
      const std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
      // Only the exact name counts, whatever its letter case and even without a value; "data-src"
      // leaves the script inline.
      has_src = has_src || text::ascii_lower(html.substr(name_start, i - name_start)) == "src";
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          // A ">" inside quotes must not end the tag. A quote that is never closed moves i to the
          // end of the page, which stops the scan without recording this script.
          const std::size_t close = html.find(html[i], i + 1);
          i = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (i >= html.size()) break;
    const std::size_t body = i + 1;
    std::size_t close = find_lower(html, "</script", body);
    if (close == std::string_view::npos) close = html.size();
    if (!has_src) scripts.push_back(html.substr(body, close - body));
    // Resuming at the closing tag is enough: its slash keeps it from matching the search for an
    // opening one.
    pos = close;
  }
  return scripts;
}

expected<std::vector<std::uint8_t>, std::string> build_asset_table(const std::filesystem::path& folder) {
  // Key → contents, in key order, so the output does not depend on the order the folder is listed in.
  std::map<std::string, std::string> files;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::follow_directory_symlink,
                                                   ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // With folder "web", the file "web/js/app.js" becomes "js/app.js" here and gets the key
    // "/js/app.js". The generic form uses forward slashes on every platform.
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    if (!text::is_valid_utf8(relative)) return unexpected("file name is not UTF-8: " + it->path().string());
    expected<std::string, std::string> contents = read_file(it->path());
    if (!contents) return unexpected(contents.error());
    files.emplace("/" + relative, std::move(*contents));
  }
  // A failed listing also ends the loop, so without this check a partly read folder would pass for
  // a complete one.
  if (ec) return unexpected("cannot list " + folder.string() + ": " + ec.message());

  std::map<std::string, std::uint32_t> stream_of_digest;  // equal contents share one stream
  std::vector<std::string> streams;
  // These views, like those in `pages`, point at keys inside `files`, which must stay unchanged
  // until the blob is written.
  std::vector<std::pair<std::string_view, std::uint32_t>> file_streams;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string_view, std::vector<std::string>>> pages;
  for (const auto& [key, contents] : files) {
    const std::string digest = sha256_hash_source(contents);
    // The proposed number is the index the next push_back will fill; a known digest keeps its
    // earlier number. Contents A, B, A thus get streams 0, 1, 0.
    auto [shared, is_new] = stream_of_digest.emplace(digest, static_cast<std::uint32_t>(streams.size()));
    if (is_new) {
      expected<std::string, std::string> stream = brotli_encode(contents);
      if (!stream) return unexpected(stream.error() + ": " + key);
      streams.push_back(std::move(*stream));
    }
    file_streams.emplace_back(key, shared->second);
    // This digest covers the uncompressed bytes. The suffix test is case-sensitive, so a name
    // ending in ".JS" adds no hash.
    if (key.ends_with(".js")) script_hashes.push_back(digest);
    if (key.ends_with(".html")) {
      std::vector<std::string> inline_hashes;
      for (std::string_view script : inline_scripts(contents)) inline_hashes.push_back(sha256_hash_source(script));
      std::sort(inline_hashes.begin(), inline_hashes.end());
      pages.emplace_back(key, std::move(inline_hashes));
    }
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  // Open addressing at no more than half load, so every probe sequence ends at an empty slot.
  std::uint32_t slot_count = 1;
  while (slot_count <= 2 * file_streams.size()) slot_count *= 2;
  // Three files give 8 slots, because doubling goes on while the count is at most 6; no files give
  // one empty slot. Zero marks an empty slot, which is why file i is stored as i + 1.
  std::vector<std::uint32_t> slots(slot_count, 0);
  for (std::uint32_t i = 0; i < file_streams.size(); ++i) {
    // The mask equals a modulo because the count is a power of two. With 8 slots, a key that finds
    // slot 7 taken wraps round to slot 0.
    std::uint32_t slot = static_cast<std::uint32_t>(fmt::key_hash(file_streams[i].first) & (slot_count - 1));
    while (slots[slot] != 0) slot = (slot + 1) & (slot_count - 1);
    slots[slot] = i + 1;
  }
  std::uint32_t page_hash_count = 0;
  for (const auto& page : pages) page_hash_count += static_cast<std::uint32_t>(page.second.size());

  // Offsets are known once the fixed-size sections are laid out: texts, then streams, follow them.
  const std::uint32_t files_offset = fmt::kHeaderFields * 4;
  // These offsets must follow the order of the writes below. The 15 header words take 60 bytes;
  // three files add 36, putting the slots at 96, and 8 slots put the streams at 128.
  const std::uint32_t slots_offset =
      files_offset + static_cast<std::uint32_t>(file_streams.size()) * fmt::kFileWords * 4;
  const std::uint32_t streams_offset = slots_offset + slot_count * 4;
  const std::uint32_t script_hashes_offset =
      streams_offset + static_cast<std::uint32_t>(streams.size()) * fmt::kStreamWords * 4;
  const std::uint32_t pages_offset =
      script_hashes_offset + static_cast<std::uint32_t>(script_hashes.size()) * fmt::kTextWords * 4;
  const std::uint32_t page_hashes_offset =
      pages_offset + static_cast<std::uint32_t>(pages.size()) * fmt::kPageWords * 4;
  const std::uint32_t texts_offset = page_hashes_offset + page_hash_count * fmt::kTextWords * 4;

  std::string texts;
  // Writes the offset and length before appending, so the current size of `texts` is where this
  // text starts. After "/index.html" the next text starts 11 bytes further on, with no terminator
  // between them.
  const auto add_text = [&](BlobWriter& out, std::string_view text) {
    out.word(texts_offset + static_cast<std::uint32_t>(texts.size()));
    out.word(static_cast<std::uint32_t>(text.size()));
    texts += text;
  };
  BlobWriter out;
  // The four magic bytes fill word 0, so the zeroed fields start at 1.
  out.raw(fmt::kMagic);
  for (std::uint32_t field = 1; field < fmt::kHeaderFields; ++field) out.word(0);  // filled in at the end
  for (const auto& [key, stream] : file_streams) {
    add_text(out, key);
    out.word(stream);
  }
  for (std::uint32_t slot : slots) out.word(slot);
  for (std::size_t i = 0; i < streams.size(); ++i) {  // filled in once the texts are written
    out.word(0);
    out.word(0);
  }
  for (const std::string& hash : script_hashes) add_text(out, hash);
  // Pages with 2, 0 and 3 hashes get first values 0, 2 and 2; a count of zero marks the empty
  // range.
  for (std::uint32_t page_hash_first = 0; const auto& [key, hashes] : pages) {
    add_text(out, key);
    out.word(page_hash_first);
    out.word(static_cast<std::uint32_t>(hashes.size()));
    page_hash_first += static_cast<std::uint32_t>(hashes.size());
  }
  // Must visit the pages in the same order as the loop above, or their ranges would select another
  // page's hashes.
  for (const auto& page : pages) {
    for (const std::string& hash : page.second) add_text(out, hash);
  }
  out.raw(texts);
  // Summed in 64 bits so that the total cannot wrap before it is compared with the 32-bit limit.
  std::uint64_t data_size = 0;
  for (const std::string& stream : streams) data_size += stream.size();
  if (out.size() + data_size > UINT32_MAX) return unexpected<std::string>("asset table larger than 4 GiB");
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // The division is exact, as whole words precede the stream table. The entry is set before its
    // data is appended, while the blob's size is still the start of that data.
    out.set_word(streams_offset / 4 + 2 * i, out.size());
    out.set_word(streams_offset / 4 + 2 * i + 1, static_cast<std::uint32_t>(streams[i].size()));
    out.raw(streams[i]);
  }

  // Built after the last stream is appended, because the total size is read here.
  const std::uint32_t fields[][2] = {{fmt::kFormatVersion, fmt::kVersion},
                                     {fmt::kFileCount, static_cast<std::uint32_t>(file_streams.size())},
                                     {fmt::kSlotCount, slot_count},
                                     {fmt::kStreamCount, static_cast<std::uint32_t>(streams.size())},
                                     {fmt::kScriptHashCount, static_cast<std::uint32_t>(script_hashes.size())},
                                     {fmt::kPageCount, static_cast<std::uint32_t>(pages.size())},
                                     {fmt::kPageHashCount, page_hash_count},
                                     {fmt::kFilesOffset, files_offset},
                                     {fmt::kSlotsOffset, slots_offset},
                                     {fmt::kStreamsOffset, streams_offset},
                                     {fmt::kScriptHashesOffset, script_hashes_offset},
                                     {fmt::kPagesOffset, pages_offset},
                                     {fmt::kPageHashesOffset, page_hashes_offset},
                                     {fmt::kTotalSize, out.size()}};
  for (const auto& [field, value] : fields) out.set_word(field, value);
  return out.take();
}

}  // namespace mavren::config
