// An application handle that lives in memory, for tests: it records the events, developer-tools openings and
// restarts asked of it, and calls commands through the real dispatcher.
#pragma once
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frame/app_handle.h"
#include "app/frame/command.h"

namespace mavren::app {

class InProcessApp final : public AppHandle {
 public:
  struct Event {
    std::optional<std::string> window;  // none: sent to every window
    std::string name;
    json::Value payload;
  };

  // The windows "main" and "widget"; the application-data folder `data_dir` (none: unresolvable).
  InProcessApp(Runtime& runtime, std::optional<std::filesystem::path> data_dir = std::nullopt);

  void emit(std::string_view event, json::Value payload) override;
  void emit_to(std::string_view window_label, std::string_view event, json::Value payload) override;
  void open_devtools(std::string_view window_label) override;
  void restart() override;
  // Records the string and answers at once; an unknown window fails.
  void set_web_view_user_agent(std::string window_label, std::string user_agent, UserAgentDone done) override;
  expected<std::filesystem::path, std::string> app_data_dir() const override;

  std::vector<Event> events() const;
  std::vector<std::string> devtools_opened() const;
  int restarts() const;
  // The user agent last set on each window's web view, by window label.
  std::map<std::string, std::string> user_agents() const;

  // Calls `command` through `table` as the page of `window_label` would (this thread acting as the main
  // thread) and gives the future answer. A call that is never answered (app_restart) leaves the future
  // with a broken promise.
  std::future<Settlement> call(const CommandTable& table, std::string command, json::Value args,
                               std::optional<std::string> window_label = "main");
  // The same with the payload as given (raw bytes included).
  std::future<Settlement> call(const CommandTable& table, Invocation invocation);

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::vector<std::string> windows_ = {"main", "widget"};
  mutable std::mutex mutex_;  // guards the records below
  std::vector<Event> events_;
  std::vector<std::string> devtools_;
  int restarts_ = 0;
  std::map<std::string, std::string> user_agents_;
};

}  // namespace mavren::app
