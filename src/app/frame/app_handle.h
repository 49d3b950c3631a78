// The application handle: what the command layer needs of the desktop shell. The shell implements it on
// GTK/WebKit; InProcessApp (in_process_app.h) implements it in memory for tests.
//
// Threads: the shell's main thread runs the GTK main loop, the dispatcher and every synchronous command.
// Asynchronous commands run on the runtime's worker threads. Every member says where it may be called.
// Post, never wait: an implementation hands main-loop work to the main loop and returns at once; it never
// blocks a runtime thread on the main loop and holds no lock while posting.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/frame/state_registry.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"

namespace mavren::app {

class AppHandle {
 public:
  // `runtime` must outlive the handle.
  explicit AppHandle(Runtime& runtime) : runtime_(runtime) {}
  virtual ~AppHandle() = default;
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  // The asynchronous runtime: worker pool, blocking pool, timers. Any thread.
  Runtime& runtime() const { return runtime_; }

  // The shared state objects. Any thread.
  StateRegistry& states() const { return states_; }
  // Shorthand for states().get<T>(): ends the process when T was never registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

  // Sends the event `event` ("area://name") with `payload` to every window's page. Any thread; returns at
  // once, the delivery happens on the main loop.
  virtual void emit(std::string_view event, json::Value payload) = 0;
  // The same for the page of the window labelled `window_label` only; nothing when there is no such window.
  virtual void emit_to(std::string_view window_label, std::string_view event, json::Value payload) = 0;

  // Turns on the developer extras of the web view of window `window_label` and opens its developer tools.
  // The extras stay off until this is called (debug mode). Main thread.
  virtual void open_devtools(std::string_view window_label) = 0;

  // Sets the user agent of the web view of window `window_label` on the main loop and then calls `done` once
  // there: with nothing on success, else with the failure's text (no such window, or the web view kept its
  // previous string). Any thread; returns at once. When the main loop is gone the action is dropped without
  // calling `done`.
  using UserAgentDone = std::function<void(std::optional<std::string> error)>;
  virtual void set_web_view_user_agent(std::string window_label, std::string user_agent, UserAgentDone done) = 0;

  // Runs the exit clean-up and starts the executable anew in place of this process. Main thread. The shell's
  // implementation does not return; the in-process one records the request and returns.
  virtual void restart() = 0;

  // The application-data folder ($XDG_DATA_HOME/ai.mavren.client, else ~/.local/share/ai.mavren.client),
  // resolved anew at each call and not created; the error is a text for the user. Any thread.
  virtual expected<std::filesystem::path, std::string> app_data_dir() const;

 private:
  Runtime& runtime_;
  mutable StateRegistry states_;
};

// The window of the web view that made a call: its label ("main", "widget") and the application. Injected
// into the commands that take the parameter `window`.
class Window {
 public:
  Window(AppHandle& app, std::string label) : app_(&app), label_(std::move(label)) {}
  AppHandle& app() const { return *app_; }
  const std::string& label() const { return label_; }

 private:
  AppHandle* app_;
  std::string label_;
};

}  // namespace mavren::app
