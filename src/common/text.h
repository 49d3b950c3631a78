// Text helpers shared by every module. Texts are UTF-8 byte strings; "character" means Unicode code point.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mavren::text {

// `s` without leading and trailing Unicode White_Space characters. Invalid UTF-8 is not white space.
std::string_view trim(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Number of code points in valid UTF-8 `s` (each malformed sequence counts as one).
std::size_t count_chars(std::string_view s);

// The first `max_chars` code points of `s` (all of it when shorter). Never splits a character.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);

// Full Unicode lower-case mapping in the root locale (one character may become several: "İ" → "i̇").
std::string to_lower(std::string_view s);

// Lower-cases 'A'..'Z' only; every other byte stays.
std::string ascii_lower(std::string_view s);

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The value of one hexadecimal digit (either case), or -1.
int hex_value(char c);

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace mavren::text
