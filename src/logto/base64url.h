// base64url without padding (the URL-safe alphabet: letters, digits, '-' and '_').
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"

namespace mavren::logto {

// Never ends in '='. Pure; any thread.
std::string base64url_encode(std::string_view bytes);

// Strict: only the alphabet, no padding, no white space, a length that does not leave a single character
// over, and the unused low bits of the last character zero. The error is the decoder's description.
expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace mavren::logto
