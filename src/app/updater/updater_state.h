// The updater's state object: its settings and the one release the last check found (never persisted).
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "update/updater.h"

namespace mavren::app {

struct UpdaterSettings {
  std::string public_key;     // base64 of a minisign public-key file; blank: not configured
  std::string endpoint_text;  // addresses of the manifest, separated by commas
  std::string current_version;
  // The program replaced by an install; empty: the running executable.
  std::filesystem::path installed_program;
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  std::filesystem::path ca_file;  // tests only: the trust of a loopback server

  // The build's deployment settings and version.
  static UpdaterSettings from_build();
};

struct UpdaterState {
  UpdaterState() : settings(UpdaterSettings::from_build()) {}
  explicit UpdaterState(UpdaterSettings s) : settings(std::move(s)) {}

  UpdaterSettings settings;  // fixed at start-up
  std::mutex mutex;  // guards pending_update; held only to replace or take it
  std::optional<update::Update> pending_update;
};

}  // namespace mavren::app
