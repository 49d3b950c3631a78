#include "app/frame/folders.h"

#include <cstdlib>

#include "app/frame/app_handle.h"
#include "common/private_folder.h"

namespace mavren::app {

namespace {

std::optional<std::filesystem::path> absolute_from(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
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
  if (auto data = absolute_from(getenv("XDG_DATA_HOME"))) return *data / kAppIdentifier;
  if (auto home = absolute_from(getenv("HOME"))) return *home / ".local" / "share" / kAppIdentifier;
  return unexpected(std::string("cannot resolve the application-data folder: neither XDG_DATA_HOME nor HOME "
                                "names an absolute path"));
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
