/*
 * Keeps one process-wide registry of named loggers that share a set of sinks. logger() finds or
 * creates a logger with the sinks and options of the moment, and init_logging() later swaps both
 * inside the existing loggers, so pointers handed out earlier follow the change. Both work under
 * the registry's mutex. Each sink has a formatter that adds the writing thread's name to the
 * record.
 */
#include "common/log.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "common/thread.h"

namespace mavren {

namespace {

// %N: the whole name of the writing thread (the OS keeps only 15 bytes of it).
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
 public:
  // Takes the name from the calling thread, not from the record, so it is right only while records
  // are formatted on the thread that logs them.
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string& name = current_thread_name();
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

// Makes a new formatter per call because a sink takes sole ownership of its own. The flag has to
// be added before set_pattern, which compiles the pattern with the flags known by then. A line
// reads like "[error] [mavren_common::runtime] [mavren-worker-1] task failed", after the time.
std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<ThreadNameFlag>('N').set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] [%N] %v");
  return formatter;
}

struct Registry {
  std::mutex mutex;  // guards everything below
  std::vector<spdlog::sink_ptr> sinks;
  LogOptions options;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

  // Starts with a console sink so that loggers taken before init_logging() have somewhere to
  // write.
  Registry() {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_formatter(make_formatter());
    sinks.push_back(console);
  }

  // Call with the mutex held, as it reads options. A target is disabled by its exact name: listing
  // "a::b" leaves "a::b::c" enabled.
  void configure(spdlog::logger& logger) const {
    bool disabled = std::find(options.disabled_targets.begin(), options.disabled_targets.end(), logger.name()) !=
                    options.disabled_targets.end();
    logger.set_level(disabled ? spdlog::level::off : options.level);
    // Every record reaches the file at once: the log must hold what happened up to a crash, and the user
    // may open it while the client runs.
    logger.flush_on(spdlog::level::trace);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

void init_logging(const LogOptions& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.options = options;
  r.sinks.clear();
  if (options.console) {
    auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    console->set_formatter(make_formatter());
    r.sinks.push_back(console);
  }
  std::string file_error;
  if (options.file) {
    try {
      // The constructor opens the file and throws when it cannot. The error is kept until the
      // other sinks are in place and then reported through them.
      auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(options.file->string(),
                                                                         options.max_file_bytes, 1);
      file->set_formatter(make_formatter());
      r.sinks.push_back(file);
    } catch (const spdlog::spdlog_ex& e) {
      file_error = e.what();
    }
  }
  for (auto& [name, logger] : r.loggers) {
    // The sinks are replaced inside each logger, so callers holding its pointer need not fetch it
    // again.
    logger->sinks() = r.sinks;
    r.configure(*logger);
  }
  if (!file_error.empty()) {
    // A logger built by hand, because logger() would lock the mutex already held here.
    spdlog::logger fallback("mavren_common::log", r.sinks.begin(), r.sinks.end());
    fallback.error("log file unavailable: {}", file_error);
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Registry& r = registry();
  // Lookup and insertion share one lock, so two threads asking for the same new target get the
  // same logger.
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  r.configure(*logger);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace mavren
