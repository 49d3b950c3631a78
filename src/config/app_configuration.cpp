/*
 * Builds the client's settings and decides whether a file lies inside a set of path patterns. The
 * settings combine fixed values with the version and the update host and key that the build
 * supplies. For the check, the data folder and the file are resolved to real paths and split into
 * segments; the folder must be a prefix, and what is left is matched against the patterns until
 * one fits. A path that cannot be resolved answers false.
 */
#include "config/app_configuration.h"

#include <algorithm>

#include "common/version.h"

namespace mavren::config {
namespace {

// "*" in a pattern segment matches any run of characters within one segment.
bool segment_matches(std::string_view pattern, std::string_view segment) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == segment;
  const std::string_view head = pattern.substr(0, star);
  if (segment.substr(0, head.size()) != head) return false;
  pattern.remove_prefix(star + 1);
  // Tries each length for the star, from none upwards: with "a*c" and "abbc" the rest "c" fails at
  // 1 and 2 and matches at 3. The end itself is tried too, since the empty rest of a closing star
  // matches only there.
  for (std::size_t skip = head.size(); skip <= segment.size(); ++skip) {
    if (segment_matches(pattern, segment.substr(skip))) return true;
  }
  return false;
}

// "**" matches zero or more whole segments.
bool segments_match(std::span<const std::string> pattern, std::span<const std::string> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    for (std::size_t skip = 0; skip <= path.size(); ++skip) {
      if (segments_match(pattern.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  return !path.empty() && segment_matches(pattern.front(), path.front()) &&
         segments_match(pattern.subspan(1), path.subspan(1));
}

std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    // A leading or doubled slash yields no segment: "/a//b" gives "a" and "b".
    if (slash != 0) out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

DeploymentSettings DeploymentSettings::from_build() { return {MAVREN_UPDATE_HOST, MAVREN_UPDATE_PUBKEY}; }

AppConfiguration build_app_configuration(const DeploymentSettings& deployment) {
  AppConfiguration config;
  config.product_name = "Mavren.AI";
  config.main_binary_name = config.product_name;
  config.version = std::string(client_version());
  config.identifier = "ai.mavren.client";

  WindowSettings main;
  main.label = std::string(kMainWindowLabel);
  main.url = "index.html";
  main.title = "Mavren.AI";
  main.width = 1200;
  main.height = 800;
  main.min_width = 960;
  main.min_height = 640;
  main.decorations = false;
  config.windows.push_back(std::move(main));

  config.csp = {
      {"connect-src", "'self' ipc: http://ipc.localhost https: http: wss: ws:"},
      {"default-src", "'self' ipc: http://ipc.localhost"},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: blob: asset: http://asset.localhost"},
      {"media-src", "'self' blob: asset: http://asset.localhost https:"},
      {"script-src", "'self' 'unsafe-eval'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  config.asset_protocol_scope = {"$APPDATA/recordings/**", "$APPDATA/users/*/audio/**"};

  config.plugins["deep-link"] = {{"desktop", {{"schemes", {"mavren"}}}}};
  nlohmann::ordered_json updater;
  updater["endpoints"] = {"https://" + deployment.update_host + "/client/release/latest.json"};
  updater["pubkey"] = deployment.update_pubkey;
  config.plugins["updater"] = std::move(updater);
  return config;
}

bool asset_scope_allows(std::span<const std::string> scope, const std::filesystem::path& app_data,
                        const std::filesystem::path& file) {
  std::error_code ec;
  // Resolves ".." and symbolic links before comparing, because the prefix test looks only at the
  // names in the path. The weak form also accepts a path whose last parts do not exist.
  const std::filesystem::path root = std::filesystem::weakly_canonical(app_data, ec);
  if (ec || !root.is_absolute()) return false;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(file, ec);
  if (ec || !resolved.is_absolute()) return false;
  // The folder's own segments are compared as they stand, never as a pattern.
  const std::vector<std::string> folder = segments(root.generic_string());
  const std::vector<std::string> path = segments(resolved.generic_string());
  // Whole segments are compared, so "/data/app" does not cover "/data/app2". The size test keeps
  // std::equal from reading past the end of `path`.
  if (path.size() < folder.size() || !std::equal(folder.begin(), folder.end(), path.begin())) return false;
  const std::span<const std::string> below = std::span(path).subspan(folder.size());
  constexpr std::string_view kFolder = "$APPDATA/";
  for (const std::string& pattern : scope) {
    if (pattern.starts_with(kFolder) &&
        segments_match(segments(std::string_view(pattern).substr(kFolder.size())), below))
      return true;
  }
  return false;
}

}  // namespace mavren::config
