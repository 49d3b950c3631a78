// The user-agent strings of the cloud transfers. The functions here take the builder as a parameter, so the
// shell hands in the client's one; default_user_agent is the form they fall back on.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace mavren::app {

// Given a base string (empty for the client's own requests), the User-Agent value to send.
using UserAgentFn = std::function<std::string(std::string_view base)>;

// The base's blank-separated tokens less every "Mavren-Client/..." token, then "Mavren-Client/<version>",
// joined by single blanks.
std::string default_user_agent(std::string_view base);

}  // namespace mavren::app
