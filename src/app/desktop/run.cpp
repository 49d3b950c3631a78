#include "app/desktop/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/app_version.h"
#include "app/cloud/cloud_states.h"
#include "app/frame/user_agent.h"
#include "app/desktop/gtk_app.h"
#include "app/desktop/meeting_detectors.h"
#include "app/desktop/setup.h"
#include "app/desktop/shell_ports.h"
#include "app/desktop/signin.h"
#include "app/frame/command.h"
#include "app/frame/debug.h"
#include "app/media/compress.h"
#include "app/plugins/event_listeners.h"
#include "app/plugins/plugin_commands.h"
#include "app/media/media_state.h"
#include "app/meeting/meeting_state.h"
#include "app/offline/offline_state.h"
#include "app/plugins/fetch_plugin.h"
#include "app/recording/device_commands.h"
#include "app/recording/recording_state.h"
#include "app/recording/session_engine.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/tray.h"
#include "app/shell/window_rules.h"
#include "app/signin/logto_plugin.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "common/thread.h"
#include "config/app_context.h"
#include "config/command_access.h"
#include "config/web_assets.h"
#include "meeting/catalog.h"
#include "meeting/window_title.h"
#include "platform/gtk/desktop.h"
#include "platform/gtk/notices.h"
#include "platform/pulse/pulse_device_layer.h"
#include "platform/x11/x11_windows.h"
#include "store/store.h"

namespace mavren::app {
namespace {

constexpr std::string_view kProductName = "Mavren.AI";  // the dialog's title, also when no context was built

// Start-up cannot go on: the message on standard error and, where a display opens, in a dialog the user
// closes (a client started from a menu has no terminal), then the exit status of a failed start.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  platform::gtk::show_error_and_wait(kProductName, message);
  std::exit(101);
}

// Every page call the access gate admitted: the plugins' commands by their keys, the application commands
// through the dispatcher.
bool invoke_client_call(AppHandle& app, Invocation invocation, Completion done) {
  if (invocation.command.starts_with(kPluginPrefix)) return invoke_plugin(app, std::move(invocation), std::move(done));
  return invoke_handler(app, std::move(invocation), std::move(done));
}

// The updater replaces the program this run was started from, whatever has become of /proc/self/exe since.
std::shared_ptr<UpdaterState> updater_state() {
  UpdaterSettings settings = UpdaterSettings::from_build();
  if (settings.installed_program.empty()) settings.installed_program = platform::gtk::own_executable();
  return std::make_shared<UpdaterState>(std::move(settings));
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (const auto& arg : args) automation = automation || arg == "--automation";
  // A WebDriver announces itself through this variable; outside automation nothing in the environment may
  // open a remote inspector on the user's pages.
  if (!automation) ::unsetenv("WEBKIT_INSPECTOR_SERVER");

  auto assets = config::embedded_web_assets();
  if (!assets) fatal("the generated context failed during its creation: " + assets.error());
  AppContext context = config::create_app_context(*assets);
  set_app_version(context.config.version);

  Runtime runtime;
  std::string pubkey;
  if (auto it = context.config.plugins.find("updater"); it != context.config.plugins.end())
    pubkey = it->second.value("pubkey", "");
  AppBuilder builder(runtime, args, automation);
  builder.plugin("single-instance", Plugins::single_instance(&on_second_instance))
      .plugin("log", Plugins::logging({"pulseaudio::client::reactor"}, 40000))
      .plugin("deep-link", Plugins::deep_links())
      .plugin("opener", Plugins::opener())
      .plugin("dialog", Plugins::dialogs())
      .plugin("notification", Plugins::notifications())
      .plugin("logto", logto_plugin(build_user_agent("")))
      .plugin("window-state", Plugins::window_state({std::string(config::kWidgetWindowLabel)}))
      .plugin("global-shortcut", Plugins::global_shortcuts())
      .plugin("autostart", Plugins::autostart({"--hidden"}))
      .plugin("process", Plugins::process())
      .plugin("updater", Plugins::updater(pubkey));
  // One device layer on the system's sound server for the recordings, the device watcher and the page's
  // device commands. Nothing connects until it is first used.
  auto devices = std::make_shared<platform::pulse::PulseDeviceLayer>();
  install_system_device_layer(devices);
  auto offline = std::make_shared<OfflineState>(runtime);
  RecordingHooks hooks;
  hooks.spawn_compress_job = &spawn_compress_job;
  hooks.refresh_tray = [](AppHandle& app, RecordingPhase phase) { refresh_tray(app, phase); };
  hooks.refresh_widget = [](AppHandle& app, RecordingPhase phase) { refresh_widget(app, phase); };
  hooks.notify_failure = [](AppHandle& app, const std::string& message) { notify_error(app, message); };
  hooks.detect_meeting_title = [](AppHandle&, store::Store& store) {
    auto detector = system_meeting_detectors()(meeting::load_meeting_catalog(store));
    platform::x11::X11WindowSource windows;
    return meeting::detect_meeting_title(*detector, windows);
  };
  hooks.take_pending_meeting = [](AppHandle& app) {
    auto meeting = app.states().try_get<MeetingState>();
    return meeting && meeting->take_pending().has_value();
  };
  builder.manage(std::make_shared<RecordingState>(make_session_engine(devices), std::move(hooks)))
      .manage(std::make_shared<DebugState>())
      .manage(std::make_shared<MediaState>())
      .manage(std::make_shared<NetState>())
      .manage(offline)
      .manage(std::make_shared<AudioCacheState>())
      .manage(std::make_shared<ShellState>())
      .manage(updater_state())
      .manage(std::make_shared<UploadPutState>())
      .manage(std::make_shared<FetchState>(page_http_user_agent()))
      .manage(std::make_shared<SavedFlash>())
      .manage(std::make_shared<EventListeners>())
      .manage(std::static_pointer_cast<SessionSource>(offline))  // the upload queue's view of it
      .manage(std::static_pointer_cast<audio::DeviceLayer>(devices));
  builder.invoke_handler(&invoke_client_call).on_window_event(&on_shell_window_event).setup(&app_setup);

  auto app = builder.build(std::move(context));
  if (!app) fatal("构建 Mavren 客户端失败: " + app.error());
  if (!*app) return 0;  // handed over to the running instance
  return (*app)->run();
}

void on_second_instance(GtkApp& app, std::vector<std::string> args, std::string) {
  if (DeepLinks* links = app.deep_links()) links->handle_cli_arguments(app, args);
  show_main_window(app);
}

void log_deep_links(std::string_view payload_json) {
  auto payload = json::parse(payload_json);
  if (!payload || !payload->is_array()) return;
  std::vector<std::string> lines;
  for (const auto& item : *payload) {
    std::optional<std::string> described;
    if (item.is_string()) described = platform::gtk::describe_deep_link(item.get<std::string>());
    if (!described) return;  // not a list of addresses: nothing is logged
    lines.push_back(std::move(*described));
  }
  for (const auto& line : lines) logger("mavren_client_lib")->info("收到深链:{}", line);
}

}  // namespace mavren::app
