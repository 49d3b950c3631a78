// The self-update commands: status, check and install, over the updater library.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/frame/app_handle.h"
#include "app/updater/updater_state.h"
#include "common/command_error.h"
#include "common/json.h"

namespace mavren::app {

struct UpdaterStatus {
  bool configured = false;
  std::string current_version;
};

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
};

// The endpoint text split at ",", pieces trimmed, empty ones skipped, and only absolute https URLs kept, in
// order.
std::vector<std::string> update_endpoints(const std::string& text);
// A non-blank public key and at least one endpoint.
bool updater_configured(const UpdaterSettings& settings);

UpdaterStatus updater_status(AppHandle& app);
asio::awaitable<expected<std::optional<UpdateInfo>, CommandError>> updater_check(
    AppHandle& app, std::shared_ptr<UpdaterState> state);
asio::awaitable<expected<void, CommandError>> updater_install(AppHandle& app, std::shared_ptr<UpdaterState> state);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_WRITER(app::UpdaterStatus);
MAVREN_JSON_WRITER(app::UpdateInfo);
}  // namespace mavren::json
