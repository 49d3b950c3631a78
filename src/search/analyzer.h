// The "ngram12" analyzer: text cut into every run of one and of two characters (code points), each run
// lower-cased character by character with the full mapping and no context, so that a document and a query
// lower-case alike. Token bytes are UTF-8 except that U+0000 is written C0 80: the index's query parser stops
// at a NUL byte, and C0 80 can never come from decoded text. Pure functions, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavren::search {

// Appends the full lower-case mapping of `c` taken alone (one character may become several: U+0130 gives
// "i" and U+0307).
void append_lower(char32_t c, std::u32string& out);

// Appends the token bytes of `c` (UTF-8, with U+0000 as C0 80).
void append_token_bytes(char32_t c, std::string& out);

// `text` decoded (each malformed UTF-8 sequence one U+FFFD) and lower-cased character by character.
class LoweredText {
 public:
  explicit LoweredText(std::string_view text);

  // Characters of the source text.
  std::size_t size() const { return source_begin_.size() - 1; }
  // Token bytes of source character i alone, and of characters i and i + 1 together.
  std::string_view unigram(std::size_t i) const { return span(i, i + 1); }
  std::string_view bigram(std::size_t i) const { return span(i, i + 2); }
  // Byte offsets in the source text: where character i begins; source_begin(size()) is the text's length.
  int source_begin(std::size_t i) const { return source_begin_[i]; }

 private:
  std::string_view span(std::size_t from, std::size_t to) const {
    return std::string_view(bytes_).substr(token_begin_[from], token_begin_[to] - token_begin_[from]);
  }

  std::string bytes_;
  std::vector<uint32_t> token_begin_;  // size() + 1 offsets into bytes_
  std::vector<int> source_begin_;      // size() + 1 offsets into the source text
};

// Calls emit(token bytes, source begin, source end) for each token of `text` in order: at every character
// its unigram, then its bigram with the next character. Stops early when `emit` answers false, and answers
// whether it ran to the end.
template <class Emit>
bool for_each_ngram12(std::string_view text, Emit&& emit) {
  LoweredText lowered(text);
  const std::size_t n = lowered.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (!emit(lowered.unigram(i), lowered.source_begin(i), lowered.source_begin(i + 1))) return false;
    if (i + 1 < n && !emit(lowered.bigram(i), lowered.source_begin(i), lowered.source_begin(i + 2))) return false;
  }
  return true;
}

// Number of tokens the analyzer makes of a text of `chars` characters.
inline int64_t ngram12_token_count(std::size_t chars) { return chars == 0 ? 0 : 2 * static_cast<int64_t>(chars) - 1; }

// Number of characters of `text` as the analyzer counts them.
std::size_t analyzer_char_count(std::string_view text);

// The query's terms in token bytes: the query split at White_Space; a word of one character gives it, a word
// of n >= 2 characters its n - 1 adjacent pairs, each lower-cased as the analyzer does. In order, duplicates
// kept.
std::vector<std::string> query_terms(std::string_view query);

// The snippet of `body` around the query's first word: up to 40 characters either side of its first
// occurrence in the lower-cased body, marked with "…" where cut. Empty when the word does not occur whole,
// or when lower-casing changes the body's character count.
std::string make_snippet(std::string_view body, std::string_view query);

}  // namespace mavren::search
