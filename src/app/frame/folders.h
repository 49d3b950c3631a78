// Application folders: the application-data folder and the sub-folders the commands write into.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/command_error.h"
#include "common/result.h"

namespace mavren::app {

class AppHandle;

// The application identifier, the name of the application-data folder.
inline constexpr std::string_view kAppIdentifier = "ai.mavren.client";

// Reads one environment variable; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// The application-data folder by the XDG rules: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share, joined with the identifier. Fails with a text when neither gives an absolute path, or
// when the folder's path is not valid UTF-8 (it could not be stored as text).
// Computes only; nothing is created. Any thread.
expected<std::filesystem::path, std::string> resolve_app_data_dir(const EnvLookup& getenv);

// The sub-folders of the application-data folder. They compute paths only: nothing is created or checked.
// When the application-data folder cannot be resolved, the error carries its text with the code
// "app.no_data_dir" (recordings_dir, tools_dir) or "io" (users_dir). Any thread.
expected<std::filesystem::path, CommandError> recordings_dir(const AppHandle& app);
expected<std::filesystem::path, CommandError> tools_dir(const AppHandle& app);
expected<std::filesystem::path, CommandError> users_dir(const AppHandle& app);

// Creates `dir` and each missing parent with mode 0700 (the folder holds recordings and sign-in tokens); an
// existing `dir` is narrowed to 0700, its existing parents are left as they are. For the set-up hook, before
// the store opens its database there.
expected<void, CommandError> create_private_dir(const std::filesystem::path& dir);

}  // namespace mavren::app
