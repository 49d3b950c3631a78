// Path arithmetic for the page and the user's and the application's base folders. Everything is lexical:
// nothing is read from the disk but the list of the user's folders.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/plugins/plugin_rows.h"
#include "app/plugins/plugin_ports.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;

std::string key(std::string_view command) { return "plugin:path|" + std::string(command); }

CommandError path_error(std::string message) { return CommandError::make("path.invalid", std::move(message)); }

// "a/b/" names "b": a trailing separator is not a last component of its own.
fs::path without_trailing_separator(const fs::path& path) {
  // Without this, filename() of "a/b/" would be empty. The loop keeps the last character, so "/"
  // and "//" both end as "/".
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

expected<std::string, CommandError> base_name(std::string path, std::optional<std::string> ext) {
  // The root has an empty filename, so it is refused here along with the empty path and "..".
  std::string name = without_trailing_separator(path).filename().native();
  if (name.empty() || name == "/" || name == "..") return unexpected(path_error("the path has no base name: " + path));
  if (ext && !ext->empty()) {
    // The extension may come with or without its dot: "notes.txt" gives "notes" for both "txt" and
    // ".txt".
    std::string suffix = ext->front() == '.' ? *ext : "." + *ext;
    // The strict comparison keeps a name that is nothing but the suffix: ".txt" with "txt" stays
    // ".txt" instead of becoming empty.
    if (name.size() > suffix.size() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}

expected<std::string, CommandError> dir_name(std::string path) {
  // "/a/b/" gives "/a", and a lone "name" has an empty parent and is refused. The root needs its
  // own test below because parent_path() of "/" is "/" again, not empty.
  fs::path parent = without_trailing_separator(path).parent_path();
  if (parent.empty() || without_trailing_separator(path) == "/")
    return unexpected(path_error("the path has no parent: " + path));
  return parent.native();
}

expected<std::string, CommandError> ext_name(std::string path) {
  // Only the last extension counts: "a.tar.gz" gives "gz". A leading dot starts no extension, so
  // ".profile" has none, and "a." yields just the dot; both are refused.
  std::string ext = without_trailing_separator(path).extension().native();
  if (ext.size() <= 1) return unexpected(path_error("the path has no extension: " + path));
  return ext.substr(1);
}

// The parts joined in order (an absolute part starts over), then "." and ".." taken out.
fs::path joined(const std::vector<std::string>& paths, fs::path start = {}) {
  for (const auto& part : paths) {
    // Appending an empty part would add a trailing separator ("a" would become "a/"), so it is
    // skipped. With no parts and no start the result is an empty path.
    if (!part.empty()) start /= part;
  }
  return start.lexically_normal();
}

std::string normalize(std::string path) {
  // lexically_normal() leaves an empty path empty, so the current folder is named here.
  if (path.empty()) return ".";
  return fs::path(path).lexically_normal().native();
}

expected<std::string, CommandError> resolve(std::vector<std::string> paths) {
  std::error_code ec;
  // The error_code overload reports a failure, such as a deleted working folder, as a value
  // instead of throwing.
  fs::path cwd = fs::current_path(ec);
  if (ec) return unexpected(io_error_to_command_error(ec));
  // Starting from the working folder makes the result absolute: "../x" from "/home/u" gives
  // "/home/x".
  return joined(paths, cwd).native();
}

// The environment's folder, when it is set to an absolute path; else `fallback` under the home folder.
std::optional<fs::path> xdg(const char* variable, const char* fallback) {
  // A relative value counts as unset.
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  // A null `fallback` means the variable has no default, so the answer is empty when it is unset.
  if (!fallback || !home || home[0] != '/') return std::nullopt;
  return fs::path(home) / fallback;
}

// A user folder from <config>/user-dirs.dirs (XDG_MUSIC_DIR="$HOME/Music" and the like).
std::optional<fs::path> user_dir(std::string_view name) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  const char* home = std::getenv("HOME");
  if (!config || !home) return std::nullopt;
  // The file is read anew on each call. If it can't be opened, the loop ends at once and the
  // folder counts as unknown.
  std::ifstream in(*config / "user-dirs.dirs");
  std::string prefix = "XDG_" + std::string(name) + "_DIR=\"";
  for (std::string line; std::getline(in, line);) {
    // The size test matters for a line that is only the prefix: its opening quote also satisfies
    // ends_with, and the length computed below would wrap around.
    if (!line.starts_with(prefix) || !line.ends_with("\"") || line.size() <= prefix.size()) continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // 5 is the length of "$HOME": with the home folder "/home/u", "$HOME/Music" becomes
    // "/home/u/Music".
    if (value.starts_with("$HOME")) value = std::string(home) + value.substr(5);
    // A value that is still not absolute is passed over, and the search goes on with later lines.
    if (value.starts_with("/")) return fs::path(value);
  }
  return std::nullopt;
}

// The base folders by their numbers in the page's API.
std::optional<fs::path> base_directory(const AppHandle& app, const PluginPorts& ports, std::uint32_t directory) {
  const std::string& id = ports.identity.identifier;
  // Passes a missing base on as missing, so a leaf is never returned as a relative path.
  auto under = [](std::optional<fs::path> base, const fs::path& leaf) {
    return base ? std::optional<fs::path>(*base / leaf) : std::nullopt;
  };
  // Reduces a failure to an empty answer, the form the other folders use.
  auto app_data = [&app]() -> std::optional<fs::path> {
    auto dir = app.app_data_dir();
    return dir ? std::optional<fs::path>(*dir) : std::nullopt;
  };
  switch (directory) {
    case 1: return user_dir("MUSIC");
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 6: return user_dir("DOCUMENTS");
    case 7: return user_dir("DOWNLOAD");
    case 8: return user_dir("PICTURES");
    case 9: return user_dir("PUBLICSHARE");
    case 10: return user_dir("VIDEOS");
    case 12: {
      const char* tmp = std::getenv("TMPDIR");
      // This case always has an answer, since an unset or relative TMPDIR falls back to "/tmp".
      return fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp");
    }
    case 13: return under(xdg("XDG_CONFIG_HOME", ".config"), id);
    case 14:
    case 15: return app_data();
    case 16: return under(xdg("XDG_CACHE_HOME", ".cache"), id);
    case 17: return under(app_data(), "logs");
    case 18: return user_dir("DESKTOP");
    // xdg() serves here to read HOME itself: an absolute value or nothing.
    case 19: return under(xdg("HOME", nullptr), ".local/bin");
    case 20: return under(xdg("XDG_DATA_HOME", ".local/share"), "fonts");
    case 21: return xdg("HOME", nullptr);
    case 22: return xdg("XDG_RUNTIME_DIR", nullptr);
    case 23: return user_dir("TEMPLATES");
    default: return std::nullopt;  // 11, the resources: the page's files are compiled into the program
  }
}

}  // namespace

void add_path_commands(CommandTable& table) {
  // The argument list follows the function's parameters in order; an optional parameter may be
  // left out by the page.
  table.add(sync_command(key("basename"), &base_name, arg<std::string>("path"), arg<std::optional<std::string>>("ext")));
  table.add(sync_command(key("dirname"), &dir_name, arg<std::string>("path")));
  table.add(sync_command(key("extname"), &ext_name, arg<std::string>("path")));
  table.add(sync_command(
      key("is_absolute"), [](std::string path) { return fs::path(path).is_absolute(); }, arg<std::string>("path")));
  table.add(sync_command(
      key("join"), [](std::vector<std::string> paths) { return joined(paths).native(); },
      arg<std::vector<std::string>>("paths")));
  table.add(sync_command(key("normalize"), &normalize, arg<std::string>("path")));
  table.add(sync_command(key("resolve"), &resolve, arg<std::vector<std::string>>("paths")));
  table.add(sync_command(
      key("resolve_directory"),
      [](AppHandle& app, const PluginPorts& ports, std::uint32_t directory,
         std::optional<std::string> path) -> expected<std::string, CommandError> {
        auto base = base_directory(app, ports, directory);
        // One error covers both an unknown number and a known folder that this user's environment
        // doesn't define.
        if (!base) {
          return unexpected(CommandError::make("path.unknown_directory",
                                               "base directory " + std::to_string(directory) + " is not known here"));
        }
        // An absent path becomes an empty part, which joined() skips, so the answer is the base
        // folder itself, normalized.
        return joined({path.value_or("")}, *base).native();
      },
      app(), state<PluginPorts>("ports"), arg<std::uint32_t>("directory"), arg<std::optional<std::string>>("path")));
}

}  // namespace mavren::app
