#include "app/desktop/setup.h"

#include "app/desktop/end_signals.h"
#include "app/desktop/file_revealer.h"
#include "app/desktop/gtk_app.h"
#include "app/desktop/meeting_detectors.h"
#include "app/desktop/plugin_ports.h"
#include "app/desktop/run.h"
#include "app/desktop/shell_ports.h"
#include "app/frame/folders.h"
#include "app/media/compress.h"
#include "app/media/import.h"
#include "app/meeting/meeting.h"
#include "app/recording/device_watcher.h"
#include "app/recording/recording_state.h"
#include "app/shell/meeting_shell.h"
#include "app/recording/stop.h"
#include "app/desktop/shortcut_service.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/tray.h"
#include "app/shell/window_rules.h"
#include "common/log.h"
#include "config/app_configuration.h"
#include "media/ffmpeg_runner.h"
#include "store/store.h"

namespace mavren::app {
namespace {

// How long the orderly end that a signal started may take before the process ends anyway.
constexpr unsigned kSignalQuitLimitSeconds = 8;

}  // namespace

expected<void, std::string> app_setup(GtkApp& app) {
  // 1. The application-data folder, private to the user: it holds recordings and sign-in tokens.
  auto data_dir = app.app_data_dir();
  if (!data_dir) return unexpected(data_dir.error());
  // A failure names the folder or file, so that the user can tell what to mend.
  if (auto created = create_private_dir(*data_dir); !created)
    return unexpected(data_dir->string() + ": " + created.error().message);
  // 2-3. The store, migrated.
  const std::filesystem::path database = *data_dir / "mavren.db";
  auto store = store::Store::open(database);
  // A file the client cannot write is refused by the open like an unusable one, before recovery would
  // write to it.
  if (!store) return unexpected(database.string() + ": " + store.error().display());
  // 4. Recordings a crash cut short are repaired and offered for recovery, before anything can start one.
  recover_interrupted_recordings(**store);
  // Folders of imports that a crash interrupted hold no recording: nothing else would ever remove them.
  if (auto recordings = recordings_dir(app)) remove_orphan_import_folders(**store, *recordings);
  // An orderly end (the last window closed, a restart) finishes the running recording, so that it is not
  // taken for one a crash cut short at the next start.
  app.on_exit([&app] { app.state<RecordingState>()->stop_active(app); });
  // 5. Every command reaches the store by its type from here on.
  app.states().manage<store::Store>(*store);
  app.states().manage<FileRevealer>(desktop_file_revealer());
  // 6. Finished recordings still waiting for their MP3 (it needs the registered store). An orderly end
  // cancels the ffmpeg jobs and kills their process groups: the runtime's shutdown waits for those jobs, and
  // a hung ffmpeg must not keep the client from ending.
  spawn_pending_compress_jobs(app);
  app.on_exit([] { media::stop_ffmpeg_jobs(); });
  // 7. Deep links are only logged.
  if (DeepLinks* links = app.deep_links()) links->listen(&log_deep_links);
  // 8. The shell's desktop services. Meeting detection's state is registered here (its shell needs the built
  // application), before anything that reads it; its monitor starts last.
  auto shell = app.state<ShellState>();
  app.states().manage(std::make_shared<ShellPorts>(desktop_shell_ports(app)));
  app.states().manage(std::make_shared<PluginPorts>(desktop_plugin_ports(app)));
  app.states().manage(std::make_shared<MeetingState>(shell_meeting_shell(app), recording_control_recorder(),
                                                     system_meeting_detectors(), system_meeting_windows()));
  // The monitor emits through the application: it ends before the application goes.
  app.on_exit([&app] { stop_meeting_monitor(*app.state<MeetingState>()); });
  // 9. The main window's last placement, the tray icon (the client runs on without one), the global
  // shortcuts (their failures are only logged), then meeting detection as stored.
  restore_main_bounds(app);
  create_tray(app);
  app.states().manage(desktop_shortcuts());
  init_shortcuts(app);
  start_meeting_monitor_from_settings(app);
  // 10. The audio-device watcher, for the life of the process: its handle stays in the registry.
  app.states().manage(std::make_shared<DeviceWatcher>(
      DeviceWatcher{spawn_device_watcher(kDeviceWatchPeriod, app, app.state<audio::DeviceLayer>())}));
  // The session's end (logout, shutdown) is an orderly quit: the quit flow without its dialog, so the running
  // recording is stopped and saved as Quit saves it.
  std::shared_ptr<EndSignalWatch> end_signals = EndSignalWatch::start(
      kSignalQuitLimitSeconds,
      [&app] { app.runtime().spawn_blocking([&app] { stop_and_exit(app); }, [](Joined<void>) {}); });
  app.on_exit([end_signals]() mutable { end_signals.reset(); });
  // 11. "--hidden" hides window `main` only when the tray icon exists to bring it back.
  bool hidden = false;
  for (const auto& arg : app.args()) hidden = hidden || arg == "--hidden";
  if (hidden && shell->tray_ready) app.shell().hide(config::kMainWindowLabel);
  return {};
}

}  // namespace mavren::app
