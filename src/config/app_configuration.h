// The configuration compiled into the client: identity, the main window, the page's content-security
// policy, the asset-protocol scope and the settings of the deep-link and updater plugins. Built once at
// start-up and only read afterwards (any thread, no lock).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/content_security_policy.h"

namespace mavren::config {

inline constexpr std::string_view kMainWindowLabel = "main";
// The floating window, created by the shell at run time (not part of `AppConfiguration::windows`); its
// page is the front end's route "/widget".
inline constexpr std::string_view kWidgetWindowLabel = "widget";

// A window the shell creates at start-up. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string url;  // page of the embedded front end
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool decorations = true;  // false: no system title bar or frame; the page draws its own
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
};

// Settings that belong to a deployment rather than to the program: the build takes them from the CMake
// cache variables MAVREN_UPDATE_HOST and MAVREN_UPDATE_PUBKEY.
struct DeploymentSettings {
  std::string update_host;    // host of https://<host>/client/release/latest.json
  std::string update_pubkey;  // base64 of a minisign public-key file (152 characters); empty: none set

  static DeploymentSettings from_build();
};

struct AppConfiguration {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;  // also the name of the application-data folder
  std::vector<WindowSettings> windows;
  ContentSecurityPolicy csp;
  // Glob patterns of the local files the page may load through the asset protocol; "$APPDATA" is the
  // application-data folder, "*" one path segment, "**" any number of them.
  std::vector<std::string> asset_protocol_scope;
  // Plugin name → its settings, exactly "deep-link" and "updater".
  std::map<std::string, nlohmann::ordered_json> plugins;
};

// The compiled-in configuration with the given deployment settings. Cannot fail.
AppConfiguration build_app_configuration(const DeploymentSettings& deployment = DeploymentSettings::from_build());

// True when `file` lies inside `scope`, "$APPDATA" standing for `app_data`. Both paths are resolved first
// (symbolic links and ".." segments), so neither can lead out of the scope. Reads the file system; any thread.
bool asset_scope_allows(std::span<const std::string> scope, const std::filesystem::path& app_data,
                        const std::filesystem::path& file);

}  // namespace mavren::config
