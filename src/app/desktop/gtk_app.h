// The client's application on the GTK shell: the application handle of the command layer, the shell's
// plugins (the Linux facilities behind them) and the builder that assembles them in a fixed order.
//
//   AppBuilder builder(runtime, args, automation);
//   builder.plugin("single-instance", ...).plugin(...);   // initialised in exactly this order by build()
//   builder.manage(std::make_shared<ShellState>());         // registered in this order
//   builder.invoke_handler(&invoke_handler).setup(&app_setup);
//   auto app = builder.build(std::move(context));           // windows created, set-up hook run
//   return (*app)->run();                                   // the main loop
//
// Threads: building and running on the main thread; AppHandle's members say where they may be called.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/app_handle.h"
#include "app/frame/command.h"
#include "config/app_configuration.h"
#include "config/app_context.h"
#include "config/embedded_assets.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/shell.h"
#include "platform/gtk/single_instance.h"

namespace mavren::app {

// The compiled-in application context: the configuration record, the embedded front end, the command
// authority and the package facts.
using AppContext = config::AppContext;

// The deep-link facility: picks the configured scheme's addresses out of a command line and announces them
// as the event "deep-link://new-url" (payload: the JSON list of addresses) to its listeners and every page.
class DeepLinks {
 public:
  using Listener = std::function<void(std::string_view payload_json)>;
  explicit DeepLinks(std::string scheme) : scheme_(std::move(scheme)) {}
  const std::string& scheme() const { return scheme_; }
  // Main thread.
  void listen(Listener listener) { listeners_.push_back(std::move(listener)); }
  // Main thread. Nothing happens when `args` hold no address of the scheme.
  void handle_cli_arguments(AppHandle& app, const std::vector<std::string>& args);

 private:
  std::string scheme_;
  std::vector<Listener> listeners_;
};

class GtkApp final : public AppHandle {
 public:
  GtkApp(Runtime& runtime, AppContext context, std::vector<std::string> args, bool automation);
  ~GtkApp() override;

  // AppHandle
  void emit(std::string_view event, json::Value payload) override;
  void emit_to(std::string_view window_label, std::string_view event, json::Value payload) override;
  void open_devtools(std::string_view window_label) override;
  void restart() override;
  void set_web_view_user_agent(std::string window_label, std::string user_agent, UserAgentDone done) override;

  const AppContext& context() const { return context_; }
  const std::vector<std::string>& args() const { return args_; }
  bool automation() const { return automation_; }
  // The shell's windows. Valid once build() has created it.
  platform::gtk::Shell& shell() { return *shell_; }

  // The registered plugins' facilities; null when that plugin was not registered.
  DeepLinks* deep_links() { return deep_links_.get(); }
  const platform::gtk::Autostart* autostart() const { return autostart_ ? &*autostart_ : nullptr; }
  const std::string& updater_pubkey() const { return updater_pubkey_; }

  // Runs the main loop until the client ends; then saves the windows' state. Returns the exit status.
  int run();

  // Saves the flags of every window the window-state plugin keeps. Main thread.
  void save_window_state();

  // Adds a step of the orderly end: run on the main thread, in the order added, once the main loop has
  // ended and before a restart replaces the process. Main thread.
  void on_exit(std::function<void()> hook) { exit_hooks_.push_back(std::move(hook)); }

 private:
  friend class AppBuilder;
  friend struct Plugins;
  // Calls the page callbacks registered for `event` through the event plugin (every window's when
  // `window_label` is empty). Any thread; the calls are posted.
  void call_event_handlers(std::string_view window_label, std::string_view event, const json::Value& payload);
  AppContext context_;
  std::vector<std::string> args_;
  bool automation_;
  std::unique_ptr<platform::gtk::Shell> shell_;
  std::unique_ptr<platform::gtk::SingleInstance> single_instance_;
  bool single_instance_lost_ = false;  // the guard could not be set up
  std::unique_ptr<DeepLinks> deep_links_;
  std::optional<platform::gtk::Autostart> autostart_;
  std::string updater_pubkey_;
  bool opener_ = false;
  // Window state: the file and the labels left out; none when the plugin is not registered.
  std::optional<std::filesystem::path> window_state_file_;
  std::vector<std::string> window_state_skip_;
  std::vector<std::function<void()>> exit_hooks_;
};

// A step of assembling the application. Error: a text for the fatal start-up message.
using PluginInit = std::function<expected<void, std::string>(GtkApp& app)>;

// The plugins of the client, each as a Linux facility.
struct Plugins {
  // A second launch hands its arguments over and ends (build() then answers "handed over").
  static PluginInit single_instance(std::function<void(GtkApp&, std::vector<std::string>, std::string)> on_second);
  // spdlog at Info: the console and <log folder>/mavren-client.log capped at `max_file_bytes`.
  static PluginInit logging(std::vector<std::string> disabled_targets, std::size_t max_file_bytes);
  static PluginInit deep_links();
  static PluginInit opener();
  static PluginInit dialogs();
  static PluginInit notifications();
  // Keeps the maximized, visible and full-screen flags in <config folder>/.window-state.json.
  static PluginInit window_state(std::vector<std::string> skip_labels);
  static PluginInit global_shortcuts();
  static PluginInit autostart(std::vector<std::string> launch_args);
  static PluginInit process();
  static PluginInit updater(std::string pubkey);
};

// The application's log folder: <application-data folder>/logs.
expected<std::filesystem::path, std::string> log_folder(const AppHandle& app);

class AppBuilder {
 public:
  AppBuilder(Runtime& runtime, std::vector<std::string> args, bool automation);

  AppBuilder& plugin(std::string name, PluginInit init);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_.push_back([state = std::move(state)](GtkApp& app) { app.states().manage<T>(state); });
    return *this;
  }
  // The handler of every window's events; true keeps a window whose close was requested.
  using WindowEventHook = std::function<bool(GtkApp&, std::string_view label, const platform::gtk::WindowEvent&)>;
  AppBuilder& on_window_event(WindowEventHook handler);
  AppBuilder& invoke_handler(std::function<bool(AppHandle&, Invocation, Completion)> handler);
  AppBuilder& setup(std::function<expected<void, std::string>(GtkApp&)> hook);

  // Starts the toolkit after the single-instance plugin, initialises the plugins in order, registers the
  // state objects, creates the configured windows and runs the set-up hook. Answers null when this launch
  // handed itself over to a running instance. Error: the reason the application could not be built.
  expected<std::unique_ptr<GtkApp>, std::string> build(AppContext context);

 private:
  Runtime& runtime_;
  std::vector<std::string> args_;
  bool automation_;
  std::vector<std::pair<std::string, PluginInit>> plugins_;
  std::vector<std::function<void(GtkApp&)>> states_;
  WindowEventHook on_window_event_;
  std::function<bool(AppHandle&, Invocation, Completion)> invoke_handler_;
  std::function<expected<void, std::string>(GtkApp&)> setup_;
};

}  // namespace mavren::app
