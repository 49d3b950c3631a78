/*
 * Derives the application's folder paths from the environment and creates a private folder on
 * request. AppHandle::app_data_dir passes the process environment to resolve_app_data_dir, and
 * sub_dir appends a fixed name to the result or wraps the error text in a CommandError with its
 * caller's code. No path is cached here, so app_data_dir reads the environment again at every
 * call.
 */
#include "app/frame/folders.h"

#include <cstdlib>

#include "app/frame/app_handle.h"
#include "common/private_folder.h"
#include "common/text.h"

namespace mavren::app {

namespace {

std::optional<std::filesystem::path> absolute_from(const char* value) {
  // An empty variable counts as unset, so the caller moves on to its next choice.
  if (value == nullptr || *value == '\0') return std::nullopt;
  // The text is copied into the path at once, so the pointer from the lookup is not kept.
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;  // a relative XDG value is invalid and ignored
  return p;
}

expected<std::filesystem::path, CommandError> sub_dir(const AppHandle& app, const char* name,
                                                     const char* code) {
  auto base = app.app_data_dir();
  if (!base) return unexpected(CommandError::make(code, base.error()));
  return *base / name;
}

}  // namespace

expected<std::filesystem::path, std::string> resolve_app_data_dir(const EnvLookup& getenv) {
  std::filesystem::path dir;
  if (auto data = absolute_from(getenv("XDG_DATA_HOME"))) {
    dir = *data / kAppIdentifier;
  } else if (auto home = absolute_from(getenv("HOME"))) {
    dir = *home / ".local" / "share" / kAppIdentifier;
  } else {
    return unexpected(std::string("cannot resolve the application-data folder: neither XDG_DATA_HOME nor HOME "
                                  "names an absolute path"));
  }
  // The library stores paths as text: a folder whose name has no text form could be written but never found
  // again, so it is refused before anything is kept there.
  if (!text::is_valid_utf8(dir.native())) {
    // The check follows the choice of variable, so a valid HOME does not rescue an absolute
    // XDG_DATA_HOME with bad bytes. lossy_utf8 keeps the message itself printable.
    return unexpected("the application-data folder \"" + text::lossy_utf8(dir.native()) +
                      "\" is not valid UTF-8: set XDG_DATA_HOME (or HOME) to a folder whose path is valid UTF-8");
  }
  return dir;
}

expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
  return resolve_app_data_dir([](const char* name) { return std::getenv(name); });
}

expected<std::filesystem::path, CommandError> recordings_dir(const AppHandle& app) {
  return sub_dir(app, "recordings", "app.no_data_dir");
}

expected<std::filesystem::path, CommandError> tools_dir(const AppHandle& app) {
  return sub_dir(app, "tools", "app.no_data_dir");
}

expected<std::filesystem::path, CommandError> users_dir(const AppHandle& app) { return sub_dir(app, "users", "io"); }

expected<void, CommandError> create_private_dir(const std::filesystem::path& dir) {
  if (auto made = ensure_private_folder(dir); !made) return unexpected(io_error_to_command_error(made.error().code));
  return {};
}

}  // namespace mavren::app
