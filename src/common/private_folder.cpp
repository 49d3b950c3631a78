/*
 * Creates a folder path one component at a time and then checks the final folder's type, owner and
 * mode. The first step that fails ends the call, and its error names the path concerned.
 */
#include "common/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mavren {
namespace {

PrivateFolderError failure(std::error_code code, std::string message) { return {code, std::move(message)}; }

PrivateFolderError errno_failure(std::string_view what, const std::filesystem::path& path) {
  // Saved first, since building the message could overwrite errno.
  int error = errno;
  return failure(std::error_code(error, std::generic_category()),
                 std::string(what) + " " + path.native() + ": " + std::strerror(error));
}

}  // namespace

expected<void, PrivateFolderError> ensure_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  // "/a/b" is tried as "/a", then "/a/b". Normalising first keeps "/x/../b" from creating x. An
  // existing entry is accepted here whatever it is; the checks after the loop judge the last one.
  for (const auto& part : folder.lexically_normal()) {
    partial /= part;
    if (part.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return make_unexpected(errno_failure("cannot create", partial));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return make_unexpected(errno_failure("cannot inspect", folder));
  if (!S_ISDIR(st.st_mode))
    return make_unexpected(
        failure(std::make_error_code(std::errc::not_a_directory), folder.native() + " is not a folder"));
  if (st.st_uid != ::getuid()) {
    return make_unexpected(
        failure(std::make_error_code(std::errc::permission_denied), folder.native() + " belongs to another user"));
  }
  // 0755 & 077 is 055, so the folder is narrowed; 0700 gives 0 and skips the chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return make_unexpected(errno_failure("cannot restrict", folder));
  return {};
}

}  // namespace mavren
