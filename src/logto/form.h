// application/x-www-form-urlencoded: the serializer and parser of the WHATWG URL Standard.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavren::logto {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One name or value: ASCII letters, digits, '*', '-', '.', '_' stay; a space becomes '+'; every other byte
// becomes '%' and two upper-case hex digits.
std::string form_encode(std::string_view text);

// name=value pairs in the order given, joined by '&'.
std::string form_serialize(const FormPairs& pairs);

// One name or value: '+' is a space, '%' and two hex digits a byte (any other '%' stays); the bytes are then
// read as UTF-8 with U+FFFD for invalid sequences.
std::string form_decode(std::string_view text);

// Split at '&' (empty pieces skipped), each piece at its first '=' (none: empty value), both sides decoded.
FormPairs form_parse(std::string_view text);

}  // namespace mavren::logto
