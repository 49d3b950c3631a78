// Logging: one spdlog logger per target (a module path such as "mavren_client_lib::net"), all writing to the
// same sinks. Loggers may be taken before logging is set up; they then write to the console at Info.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace mavren {

struct LogOptions {
  spdlog::level::level_enum level = spdlog::level::info;
  bool console = true;
  // A log file, capped at `max_file_bytes`: when full it is moved aside once and a new one begun.
  std::optional<std::filesystem::path> file;
  std::size_t max_file_bytes = 40000;
  // Targets whose records are dropped whatever their level.
  std::vector<std::string> disabled_targets;
};

// Replaces the sinks and levels of every logger, present and future. Call once at start-up (any thread,
// but before other threads log, so no record is lost in the switch). A file that cannot be opened is
// reported on the console and left out.
void init_logging(const LogOptions& options);

// The logger of `target`, created on first use. Any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace mavren
