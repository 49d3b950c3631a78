/*
 * Handles text as UTF-8 bytes and steps through it one code point at a time. Validating, counting,
 * cutting and repairing advance through one decoder, so they agree on where a malformed sequence
 * ends. Lower-casing first repairs its input and then hands it to ICU, with an ASCII-only mapping
 * as the fallback. No function keeps state between calls, and the returned views point into the
 * caller's bytes.
 */
#include "common/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace mavren::text {

namespace {

// Decodes the code point at `i`, advancing `i`; answers a negative value for a malformed sequence, after
// which `i` has moved past its maximal subpart.
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim(std::string_view s) {
  int32_t begin = 0;
  while (begin < static_cast<int32_t>(s.size())) {
    int32_t i = begin;
    if (!is_space(next(s, i))) break;
    begin = i;
  }
  int32_t end = static_cast<int32_t>(s.size());
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // Stepping back stops at `begin`, so the two scans cannot overlap. A malformed sequence gives
    // a negative code point, which ends the trim.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), begin, i, c);
    if (!is_space(c)) break;
    end = i;
  }
  return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    if (next(s, i) < 0) return false;
  }
  return true;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size()); ++n) next(s, i);
  return n;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  int32_t i = 0;
  // `i` ends on a code point boundary: for "a😀b" and 2 it goes from 0 to 1 to 5, and five bytes
  // are kept.
  for (std::size_t n = 0; n < max_chars && i < static_cast<int32_t>(s.size()); ++n) next(s, i);
  return s.substr(0, i);
}

std::string to_lower(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  std::string valid = lossy_utf8(s);
  if (U_FAILURE(status)) return ascii_lower(valid);
  // Lower-casing can lengthen text: "İ" goes from 2 bytes to 3, so 20 of them need 60 bytes while
  // this buffer has 56. ICU then answers the needed length, and the second pass fits.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                     static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(n, '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(valid);
    out.resize(n);
    return out;
  }
  return ascii_lower(valid);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(bytes.size())) {
    int32_t start = i;
    if (next(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within `s`, so a trailing "%4" is copied as it stands. "%4a" gives 4 *
    // 16 + 10 = 74, the byte 'J'.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace mavren::text
