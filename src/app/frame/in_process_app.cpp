/*
 * Keeps what the application is asked to do in memory, so that a test can read it back afterwards.
 * Recording methods append under mutex_ and the accessors return copies taken under the same lock,
 * so a snapshot stays valid while other threads go on recording. Commands go out through call,
 * which turns the table's callback into a future.
 */
#include "app/frame/in_process_app.h"

#include <algorithm>

namespace mavren::app {

InProcessApp::InProcessApp(Runtime& runtime, std::optional<std::filesystem::path> data_dir)
    : AppHandle(runtime), data_dir_(std::move(data_dir)) {}

void InProcessApp::emit(std::string_view event, json::Value payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::nullopt, std::string(event), std::move(payload)});
}

void InProcessApp::emit_to(std::string_view window_label, std::string_view event, json::Value payload) {
  // An event for an unknown label is dropped without a record. windows_ keeps its initial
  // contents, so it is read before the lock is taken.
  if (std::find(windows_.begin(), windows_.end(), window_label) == windows_.end()) return;
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(window_label), std::string(event), std::move(payload)});
}

void InProcessApp::open_devtools(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  devtools_.emplace_back(window_label);
}

void InProcessApp::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void InProcessApp::set_web_view_user_agent(std::string window_label, std::string user_agent, UserAgentDone done) {
  bool known = std::find(windows_.begin(), windows_.end(), window_label) != windows_.end();
  if (known) {
    std::lock_guard lock(mutex_);
    user_agents_[window_label] = std::move(user_agent);
  }
  // Runs after the lock is released: mutex_ is not recursive, so a callback that reads
  // user_agents() would otherwise deadlock.
  done(known ? std::nullopt : std::optional<std::string>("no window " + window_label));
}

std::map<std::string, std::string> InProcessApp::user_agents() const {
  std::lock_guard lock(mutex_);
  return user_agents_;
}

expected<std::filesystem::path, std::string> InProcessApp::app_data_dir() const {
  if (!data_dir_) return unexpected(std::string("no application-data folder in this test"));
  return *data_dir_;
}

std::vector<InProcessApp::Event> InProcessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> InProcessApp::devtools_opened() const {
  std::lock_guard lock(mutex_);
  return devtools_;
}

int InProcessApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::future<Settlement> InProcessApp::call(const CommandTable& table, std::string command, json::Value args,
                                           std::optional<std::string> window_label) {
  return call(table, Invocation{std::move(command), std::move(args), std::move(window_label)});
}

std::future<Settlement> InProcessApp::call(const CommandTable& table, Invocation invocation) {
  // The reply callback shares ownership of the promise. If it is destroyed without being called,
  // the last reference goes with it and the future reports a broken promise instead of blocking
  // forever.
  auto promise = std::make_shared<std::promise<Settlement>>();
  auto future = promise->get_future();
  table.invoke(*this, std::move(invocation), [promise](Settlement s) { promise->set_value(std::move(s)); });
  return future;
}

}  // namespace mavren::app
