#include "app/frame/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/frame/app_handle.h"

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
  std::filesystem::path partial;
  for (const auto& part : dir.lexically_normal()) {
    partial /= part;
    if (part.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return unexpected(io_error_to_command_error(std::error_code(errno, std::generic_category())));
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return unexpected(io_error_to_command_error(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

}  // namespace mavren::app
