/*
 * Looks for program updates, installs them and reports whether updating is configured. A check
 * stores what it found in UpdaterState under the mutex and an install takes it out again, so each
 * install needs a successful check before it. Both run as jobs through run_blocking and build a
 * fresh updater from the settings. An active recording refuses the install, both before the
 * download and again from a callback handed to the updater.
 */
#include "app/updater/commands.h"

#include <atomic>
#include <utility>

#include "app/frame/blocking.h"
#include "app/frame/user_agent.h"
#include "app/recording/recording_state.h"
#include "common/text.h"
#include "config/app_configuration.h"
#include "config/url_scope.h"

namespace mavren::app {

namespace {

constexpr std::string_view kRecordingInProgress = "录音中不能安装更新";

// An application that manages no RecordingState counts as not recording.
bool recording_in_progress(AppHandle& app) {
  auto recording = app.states().try_get<RecordingState>();
  return recording && recording->active_id().has_value();
}

// The updater as the settings describe it: the User-Agent header, the endpoints, then the finished updater.
expected<update::Updater, std::string> make_updater(const UpdaterSettings& settings) {
  update::UpdaterConfig config;
  config.public_key = std::string(text::trim(settings.public_key));
  config.current_version = settings.current_version;
  config.max_package_bytes = settings.max_package_bytes;
  config.client.ca_file = settings.ca_file;
  update::UpdaterBuilder builder(std::move(config));
  // The first builder step to fail ends the setup, and its error text goes back to the caller
  // unchanged.
  if (auto set = builder.header("User-Agent", build_user_agent("Mavren-Updater/" + settings.current_version)); !set) {
    return unexpected(set.error());
  }
  if (auto set = builder.endpoints(update_endpoints(settings.endpoint_text)); !set) return unexpected(set.error());
  return builder.build();
}

}  // namespace

UpdaterSettings UpdaterSettings::from_build() {
  const auto deployment = config::DeploymentSettings::from_build();
  UpdaterSettings settings;
  settings.public_key = deployment.update_pubkey;
  settings.endpoint_text = "https://" + deployment.update_host + "/client/release/latest.json";
  settings.current_version = config::build_app_configuration(deployment).version;
  return settings;
}

std::vector<std::string> update_endpoints(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      auto url = config::parse_url(piece);
      if (url && url->scheme == "https") out.emplace_back(piece);
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so the last piece would be read again
    // forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool updater_configured(const UpdaterSettings& settings) {
  // A key of blanks counts as missing, and so does endpoint text from which no https URL survives.
  return !text::trim(settings.public_key).empty() && !update_endpoints(settings.endpoint_text).empty();
}

UpdaterStatus updater_status(AppHandle& app) {
  const auto& settings = app.state<UpdaterState>()->settings;
  auto version = update::SemVer::parse(settings.current_version);
  // A version that does not parse as SemVer is shown as its raw text.
  return UpdaterStatus{updater_configured(settings), version ? version->to_string() : settings.current_version};
}

asio::awaitable<expected<std::optional<UpdateInfo>, CommandError>> updater_check(
    AppHandle& app, std::shared_ptr<UpdaterState> state) {
  auto job = [state]() -> expected<std::optional<UpdateInfo>, CommandError> {
    if (!updater_configured(state->settings)) {
      return unexpected(CommandError::make("updater.not_configured", "未配置更新源"));
    }
    auto updater = make_updater(state->settings);
    if (!updater) return unexpected(CommandError::make("updater.config", updater.error()));
    auto found = updater->check();
    if (!found) return unexpected(CommandError::make("updater.check", found.error()));
    std::optional<UpdateInfo> info;
    if (*found) info = UpdateInfo{(*found)->version.to_string(), (*found)->notes, (*found)->date};
    {
      // The lock covers only this assignment, not the check itself. Finding no update also clears
      // an earlier pending one, while a failed check has already returned and leaves it in place.
      // `info` was filled first because the move empties the source.
      std::lock_guard lock(state->mutex);
      state->pending_update = std::move(*found);
    }
    return info;
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<void, CommandError>> updater_install(AppHandle& app, std::shared_ptr<UpdaterState> state) {
  // `app` is captured by reference, so the application must outlive the job; `state` is kept alive
  // by its shared pointer.
  auto job = [&app, state]() -> expected<void, CommandError> {
    if (recording_in_progress(app)) {
      return unexpected(CommandError::make("updater.recording_in_progress", std::string(kRecordingInProgress)));
    }
    std::optional<update::Update> taken;
    {
      std::lock_guard lock(state->mutex);
      // Taking and clearing under one lock keeps two installs from getting the same update. A
      // later failure does not put it back, so another attempt needs a new check.
      taken = std::exchange(state->pending_update, std::nullopt);
    }
    if (!taken) return unexpected(CommandError::make("updater.nothing_pending", "没有待安装的更新"));
    const update::Update& update = *taken;
    auto updater = make_updater(state->settings);
    if (!updater) return unexpected(CommandError::make("updater.install", updater.error()));
    std::filesystem::path installed = state->settings.installed_program;
    if (installed.empty()) {
      std::error_code error;
      // On Linux this link points to the running program's file; it is read only when the settings
      // name no path.
      installed = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) return unexpected(CommandError::make("updater.install", "cannot find the running program"));
    }
    std::uint64_t done = 0;
    bool recording_started = false;
    auto installed_ok = updater->download_and_install(
        update, installed,
        [&app, &done](std::size_t size, std::optional<std::uint64_t> total) {
          // Sizes add up: pieces of 1000 and 500 bytes report 1000, then 1500. `total` is null
          // while the length is unknown.
          done += size;
          app.emit("updater://progress",
                   json::object({{"done", done}, {"total", total ? json::Value(*total) : json::Value()}}));
        },
        // A recording may have started during the download: the program is not replaced under it.
        [&app, &recording_started]() -> expected<void, std::string> {
          if (!recording_in_progress(app)) return {};
          recording_started = true;
          return unexpected(std::string(kRecordingInProgress));
        });
    // Tested before the general failure, so that a refusal from the callback carries the same
    // error code as the early check.
    if (recording_started) {
      return unexpected(CommandError::make("updater.recording_in_progress", std::string(kRecordingInProgress)));
    }
    if (!installed_ok) return unexpected(CommandError::make("updater.install", installed_ok.error()));
    app.emit("updater://ready", json::Value());
    return {};
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

}  // namespace mavren::app

namespace mavren::json {

Value Codec<app::UpdaterStatus>::write(const app::UpdaterStatus& s) {
  return object({{"configured", s.configured}, {"currentVersion", s.current_version}});
}

Value Codec<app::UpdateInfo>::write(const app::UpdateInfo& u) {
  return object({{"version", u.version}, {"notes", json::write(u.notes)}, {"date", json::write(u.date)}});
}

}  // namespace mavren::json
