// Owner-only folders: the application-data folder (recordings, sign-in tokens) and the single-instance
// folder are kept at mode 0700.
#pragma once
#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace mavren {

struct PrivateFolderError {
  std::error_code code;  // not_a_directory: something else is in the way; permission_denied: another owner
  std::string message;   // names the folder
};

// Creates `folder` and each missing parent with mode 0700. The folder itself, when it already exists, must
// be a folder (a link to one is followed) owned by this user, and is narrowed to 0700 when it is wider.
// Parents that exist are left as they are. Any thread.
expected<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace mavren
