// APP_VERSION: the client's version text, set once at start-up and read-only afterwards.
#pragma once
#include <optional>
#include <string>

namespace mavren::app {

// Sets the version when it holds none yet; a later text is discarded. Any thread.
void set_app_version(std::string version);
// The version, or none while it is unset. Any thread.
std::optional<std::string> app_version();

}  // namespace mavren::app
