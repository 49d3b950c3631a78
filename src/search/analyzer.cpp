/*
 * Turns UTF-8 text into the lower-cased one- and two-character tokens of the index, the terms of a
 * query, and the snippet shown with a hit. Text is decoded one character at a time, and
 * LoweredText keeps two offset tables side by side so that a token and its source range can both
 * be cut by character number. query_terms runs each word through that same class, which makes
 * query bytes and document bytes agree. make_snippet works on decoded characters instead and maps
 * its cut points back to bytes of the original body.
 */
#include "search/analyzer.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace mavren::search {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kSnippetContext = 40;
constexpr std::string_view kEllipsis = "\u2026";

// Decodes the character at byte `i`, advancing `i`; a malformed sequence is one U+FFFD.
char32_t next_char(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// Characters of `s` with their byte offsets; begins has one more entry, the length of `s`.
struct Decoded {
  std::u32string chars;
  std::vector<int32_t> begins;
};

Decoded decode(std::string_view s) {
  Decoded d;
  // A character takes at least one byte, so the byte count bounds both containers and no push has
  // to reallocate.
  d.chars.reserve(s.size());
  d.begins.reserve(s.size() + 1);
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    d.begins.push_back(i);
    d.chars.push_back(next_char(s, i));
  }
  // The closing entry lets a caller cut up to the last character without a special case: for "会A"
  // begins is 0, 3, 4.
  d.begins.push_back(static_cast<int32_t>(s.size()));
  return d;
}

std::u32string lower_all(std::u32string_view chars) {
  std::u32string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_lower(c, out);
  return out;
}

}  // namespace

void append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    out.push_back(c);
    return;
  }
  // One character alone, so no context rule (final sigma) can apply.
  UChar source[2];
  int32_t source_length = 0;
  // A character above U+FFFF takes two UTF-16 units, hence the two places in source.
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  // The simple mapping gives exactly one character, so even a failed full mapping leaves something
  // in `out` for `c`.
  if (U_FAILURE(status)) {
    out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 d;
    // The result is UTF-16, so surrogate pairs are joined again here; U+0130 passes through this
    // loop twice, as "i" and then U+0307.
    U16_NEXT(lowered, i, length, d);
    out.push_back(static_cast<char32_t>(d));
  }
}

void append_token_bytes(char32_t c, std::string& out) {
  if (c == 0) {
    out += "\xC0\x80";
    return;
  }
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

LoweredText::LoweredText(std::string_view text) {
  bytes_.reserve(text.size() + text.size() / 4);
  token_begin_.reserve(text.size() + 1);
  source_begin_.reserve(text.size() + 1);
  std::u32string lowered;
  int32_t i = 0;
  while (i < static_cast<int32_t>(text.size())) {
    // Both offsets are noted before the character is read, so entry i of each table means the same
    // source character even when it grows. For U+0130 followed by "a", source_begin_ becomes 0, 2,
    // 3 and token_begin_ 0, 3, 4.
    source_begin_.push_back(i);
    token_begin_.push_back(static_cast<uint32_t>(bytes_.size()));
    char32_t c = next_char(text, i);
    // U+0000 is kept off this short path because it needs the two-byte form that
    // append_token_bytes writes.
    if (c < 0x80 && c != 0) {
      bytes_.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      continue;
    }
    lowered.clear();
    append_lower(c, lowered);
    for (char32_t l : lowered) append_token_bytes(l, bytes_);
  }
  source_begin_.push_back(static_cast<int>(text.size()));
  token_begin_.push_back(static_cast<uint32_t>(bytes_.size()));
}

std::size_t analyzer_char_count(std::string_view text) {
  std::size_t n = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(text.size()); ++n) next_char(text, i);
  return n;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  const Decoded q = decode(query);
  std::size_t i = 0;
  while (i < q.chars.size()) {
    if (is_white_space(q.chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < q.chars.size() && !is_white_space(q.chars[end])) ++end;
    // Cut first and lower-case each piece, exactly as a document is analysed: a character whose lower case
    // is longer (U+0130) must give the same pairs here as in the document.
    const auto from = static_cast<std::size_t>(q.begins[i]);
    const LoweredText word(query.substr(from, static_cast<std::size_t>(q.begins[end]) - from));
    // A word has at least one character, because i stands on one that is not white space. "abc"
    // runs k over 0 and 1 and gives "ab" and "bc".
    if (word.size() == 1) {
      terms.emplace_back(word.unigram(0));
    } else {
      for (std::size_t k = 0; k + 1 < word.size(); ++k) terms.emplace_back(word.bigram(k));
    }
    i = end;
  }
  return terms;
}

std::string make_snippet(std::string_view body, std::string_view query) {
  std::u32string query_chars = decode(query).chars;
  // For a blank query both iterators end up at the end, the needle is empty and the snippet is
  // too.
  auto word_begin = std::find_if_not(query_chars.begin(), query_chars.end(), is_white_space);
  auto word_end = std::find_if(word_begin, query_chars.end(), is_white_space);
  std::u32string needle = lower_all(std::u32string_view(query_chars)
                                        .substr(static_cast<std::size_t>(word_begin - query_chars.begin()),
                                                static_cast<std::size_t>(word_end - word_begin)));

  Decoded b = decode(body);
  std::u32string l = lower_all(b.chars);
  // Lower-casing a character gives at least one, so equal counts mean that each kept its place and
  // an index into l is also valid for b.begins.
  if (l.size() != b.chars.size() || needle.empty() || needle.size() > l.size()) return {};
  std::size_t j = l.find(needle);
  if (j == std::u32string::npos) return {};
  const std::size_t n = needle.size();
  // The min keeps the unsigned subtraction from wrapping: j = 10 starts at 0, j = 41 starts at 1.
  std::size_t start = j - std::min(j, kSnippetContext);
  std::size_t end = std::min(l.size(), j + n + kSnippetContext);
  std::string out;
  if (j > kSnippetContext) out += kEllipsis;
  const auto from = static_cast<std::size_t>(b.begins[start]);
  // Cut from the body, not from l, so the snippet keeps its original capitals.
  out += body.substr(from, static_cast<std::size_t>(b.begins[end]) - from);
  if (j + n + kSnippetContext < l.size()) out += kEllipsis;
  return out;
}

}  // namespace mavren::search
