/*
 * Turns a request address and Range header into an opened file with a status, or into a refusal.
 * answer_asset_request drives the work: asset_request_path extracts the path, the scope is
 * checked, the file is opened, and the opened descriptor is checked again before parse_byte_range
 * picks the bytes. That order matters, because size, file type and final scope check all come from
 * the descriptor and not from a path that may have changed. There is no shared state; the answer
 * owns the open file.
 */
#include "app/plugins/asset_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include "common/text.h"
#include "config/app_configuration.h"

namespace mavren::app {
namespace {

constexpr std::array<std::string_view, 2> kOrigins = {"asset://localhost/", "http://asset.localhost/"};

// `prefix` in lower case.
bool starts_with_ci(std::string_view whole, std::string_view prefix) {
  return whole.size() >= prefix.size() && text::ascii_lower(whole.substr(0, prefix.size())) == prefix;
}

// Strict, unlike text::percent_decode: a '%' without two hex digits makes no path.
std::optional<std::string> percent_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%2" at the end has i + 2 equal to the size and is
      // rejected, while "%2F" just fits.
      if (i + 2 >= encoded.size()) return std::nullopt;
      int high = text::hex_value(encoded[i + 1]), low = text::hex_value(encoded[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Checked after decoding, so both a raw NUL and "%00" are caught. The path later goes to
    // open() as a C string, which would end at the NUL and name another file.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x" stops early, "-5" does not parse as unsigned, and a value
  // beyond 64 bits sets ec. All of them give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Leaves the file unset and the length 0, so a refusal carries nothing to read.
AssetAnswer refused(unsigned status) {
  AssetAnswer answer;
  answer.status = status;
  return answer;
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size) {
  ByteRange whole{ByteRange::Kind::whole, 0, size};
  header = trim(header);
  if (!starts_with_ci(header, "bytes=")) return whole;
  std::string_view ranges = trim(header.substr(6));
  std::size_t dash = ranges.find('-');
  // The first dash splits the range, so in "-30" the first part is empty. A comma means several
  // ranges, which are answered with the whole file.
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return whole;
  std::string_view first_text = trim(ranges.substr(0, dash)), last_text = trim(ranges.substr(dash + 1));
  ByteRange unsatisfiable{ByteRange::Kind::unsatisfiable, 0, 0};
  if (first_text.empty()) {  // the last n bytes
    auto count = number(last_text);
    if (!count) return whole;
    if (*count == 0 || size == 0) return unsatisfiable;
    // A count above the size is cut to the size, which keeps the subtraction below from wrapping.
    // With size 100, "-30" gives offset 70 and length 30, and "-300" gives offset 0 and length
    // 100.
    std::uint64_t length = std::min(*count, size);
    return {ByteRange::Kind::partial, size - length, length};
  }
  auto first = number(first_text);
  if (!first) return whole;
  // The guard for an empty file keeps size - 1 from wrapping to a huge number.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = number(last_text);
    // Comes before the size check, so a reversed range such as "9-3" means the whole file even
    // when its start lies past the end.
    if (!given || *given < *first) return whole;
    last = std::min(last, *given);
  }
  // Also catches every start on an empty file. Past this point first <= last holds, so the length
  // below is at least 1: "90-500" of 100 bytes has last cut to 99 and gives length 10.
  if (*first >= size) return unsatisfiable;
  return {ByteRange::Kind::partial, *first, last - *first + 1};
}

std::string_view asset_mime_type(const std::filesystem::path& file) {
  const std::string ext = text::ascii_lower(file.extension().string());
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".wav", "audio/wav"},   {".mp3", "audio/mpeg"},  {".m4a", "audio/mp4"},  {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},   {".opus", "audio/ogg"}, {".flac", "audio/flac"},
      {".weba", "audio/webm"}, {".webm", "audio/webm"}, {".mp4", "video/mp4"},  {".json", "application/json"},
      {".txt", "text/plain"},  {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},   {".webp", "image/webp"},
  };
  for (const auto& [known, type] : kTypes)
    if (ext == known) return type;
  return "application/octet-stream";
}

std::optional<std::filesystem::path> asset_request_path(std::string_view uri) {
  std::string_view rest;
  for (std::string_view origin : kOrigins) {
    // The origins end in "/", so a match leaves at least that slash in rest, and an empty rest
    // means that neither origin matched.
    if (starts_with_ci(uri, origin)) rest = uri.substr(origin.size() - 1);  // keeps the leading "/"
  }
  if (rest.empty()) return std::nullopt;
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  // "/%2Fhome%2F..." (the whole path encoded as one segment) decodes to "//home/...".
  if (decoded->starts_with("//")) decoded->erase(0, 1);
  if (!decoded->starts_with('/')) return std::nullopt;
  std::filesystem::path path(*decoded);
  // Compares whole segments of the decoded path: "%2E%2E" is caught, while a name such as "a..b"
  // passes.
  for (const auto& segment : path)
    if (segment == "..") return std::nullopt;
  return path;
}

AssetAnswer answer_asset_request(std::string_view uri, std::string_view range, std::span<const std::string> scope,
                                 const std::filesystem::path& app_data) {
  auto path = asset_request_path(uri);
  if (!path || !config::asset_scope_allows(scope, app_data, *path)) return refused(403);
  std::error_code ec;
  // Resolves the links in the part of the path that exists and keeps a missing tail, so an absent
  // file gets as far as open() and is answered with 404.
  const std::filesystem::path real = std::filesystem::weakly_canonical(*path, ec);
  if (ec) return refused(403);
  // Non-blocking, so that a FIFO cannot hold the open; no link is followed at the last step.
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return refused(errno == ENOENT || errno == ENOTDIR ? 404 : 403);
  struct stat info {};
  // The type is read from the descriptor, so folders, FIFOs and devices that could be opened are
  // refused here.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused(403);
  // Judged again by what was opened: a folder swapped for a link on the way leads out of the scope.
  std::error_code link_ec;
  auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), link_ec);
  if (link_ec || !config::asset_scope_allows(scope, app_data, opened)) return refused(403);

  const auto size = static_cast<std::uint64_t>(info.st_size);
  const ByteRange wanted = parse_byte_range(range, size);
  AssetAnswer answer;
  // The type follows the name that was asked for, not the name of a link's target.
  answer.mime_type = std::string(asset_mime_type(*path));
  if (wanted.kind == ByteRange::Kind::unsatisfiable) {
    answer.status = 416;
    answer.content_range = "bytes */" + std::to_string(size);
    return answer;
  }
  answer.status = wanted.kind == ByteRange::Kind::partial ? 206 : 200;
  // A whole range has first 0 and length size, so 200 and 206 are filled in the same way.
  answer.offset = wanted.first;
  answer.length = wanted.length;
  // The header's last position is inclusive: offset 2 and length 4 of 10 bytes give "bytes
  // 2-5/10".
  if (answer.status == 206)
    answer.content_range = "bytes " + std::to_string(wanted.first) + "-" +
                           std::to_string(wanted.first + wanted.length - 1) + "/" + std::to_string(size);
  // Ownership of the descriptor passes to the answer. On the earlier returns fd closes it instead.
  answer.file = std::move(fd);
  return answer;
}

}  // namespace mavren::app
