/*
 * Connects meeting detection to notifications and to the recording calls. A toggle runs on its own
 * thread, reads the active recording there, and starts one with the stored defaults or stops the
 * one it was given. A failed start comes back to the user through notify, which logs the text
 * before it hands it to the main loop.
 */
#include "app/desktop/meeting_shell.h"

#include <utility>

#include "app/frame/app_handle.h"
#include "app/recording/recording_state.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"
#include "audio/devices.h"
#include "common/log.h"
#include "common/thread.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/notices.h"
#include "platform/procfs/procfs_processes.h"
#include "platform/pulse/pulse_audio_apps.h"
#include "store/store.h"

namespace mavren::app {
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::shell::meeting";

class DesktopMeetingShell final : public MeetingShell {
 public:
  explicit DesktopMeetingShell(AppHandle& app) : app_(app) {}

  MeetingTexts texts() override { return {"Mavren", "{{app}}", "{{app}}", "Mavren"}; }

  audio::StartArgs stored_start_args(bool system_audio) override {
    audio::StartArgs args;
    args.mode = system_audio ? audio::RecordingMode::both : audio::RecordingMode::mic;
    auto stored = app_.state<store::Store>()->get_setting<audio::StoredDefaults>("recording.defaults");
    // Both layers must hold a value; otherwise the arguments keep the mode chosen from
    // `system_audio` and take no device ids or processing from the store.
    if (stored && *stored) {
      const audio::StoredDefaults& defaults = **stored;
      // A stored mode wins over the derived one: with `system_audio` true and `mic` stored, the
      // recording is microphone only.
      if (defaults.mode) args.mode = *defaults.mode;
      args.mic_device_id = defaults.mic_device_id;
      args.output_device_id = defaults.output_device_id;
      args.processing = defaults.processing;
    }
    return args;
  }

  void notify(std::string title, std::string body) override {
    logger(kLogTarget)->info("{}: {}", title, body);
    // Logging has to come before this, because the strings are moved into the closure and are no
    // longer usable here.
    platform::gtk::post_to_main([title = std::move(title), body = std::move(body)] {
      (void)platform::gtk::show_notification(title, body);  // no notification server: dropped
    });
  }

  void refresh_tray() override {}
  void refresh_widget() override {}

  void toggle_recording(ToggleIntent intent, std::optional<std::string> recording_id) override {
    AppHandle& app = app_;
    // The thread is detached and nothing waits for it, so this object and the application must
    // both exist until it ends.
    NamedThread("meeting-toggle", [this, &app, intent, recording_id] {
      auto active = app.state<RecordingState>()->active_id();
      // A start is ignored while a recording runs. Otherwise the id must equal the active one, so
      // a late stop meant for recording A leaves a newer recording B running.
      if (intent == ToggleIntent::start) {
        if (active) return;
        auto started = start_recording(app, stored_start_args(audio::system_audio_support().available));
        if (!started) notify("Mavren", started.error().message);
      } else if (active && recording_id && *active == *recording_id) {
        (void)stop_recording(app, *recording_id);
      }
    }).detach();
  }

 private:
  AppHandle& app_;
};

}  // namespace

std::shared_ptr<MeetingShell> desktop_meeting_shell(AppHandle& app) { return std::make_shared<DesktopMeetingShell>(app); }

DetectorFactory system_meeting_detectors() {
  return [](meeting::Catalog catalog) {
    return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                      std::make_unique<platform::procfs::ProcfsProcessSource>(),
                                                      std::make_unique<platform::pulse::PulseAudioApps>());
  };
}

}  // namespace mavren::app
