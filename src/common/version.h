// The client's version, as the build gives it.
#pragma once
#include <string_view>

namespace mavren {

std::string_view client_version();

}  // namespace mavren
