#include "app/shell/meeting_shell.h"

#include <utility>

#include "app/frame/app_handle.h"
#include "app/recording/recording_state.h"
#include "app/shell/labels.h"
#include "app/shell/shell_states.h"
#include "app/shell/toggles.h"
#include "app/shell/tray.h"
#include "app/shell/window_rules.h"
#include "store/store.h"

namespace mavren::app {
namespace {

class ShellMeetingShell final : public MeetingShell {
 public:
  explicit ShellMeetingShell(AppHandle& app) : app_(app) {}

  MeetingTexts texts() override {
    Labels labels;
    if (auto shell = app_.states().try_get<ShellState>()) labels = shell->labels();
    return {labels.meeting_title, labels.meeting_body, labels.meeting_auto_started, labels.error_title};
  }
  audio::StartArgs stored_start_args(bool system_audio) override {
    return load_stored_defaults(*app_.state<store::Store>(), system_audio);
  }
  void notify(std::string title, std::string body) override {
    show_notification(app_, std::move(title), std::move(body));
  }
  void refresh_tray() override {
    auto recording = app_.states().try_get<RecordingState>();
    app::refresh_tray(app_, recording ? recording->session_state() : std::nullopt);
  }
  void refresh_widget() override { refresh_widget_current(app_); }
  void toggle_recording(ToggleIntent intent, std::optional<std::string> recording_id) override {
    spawn_shell_toggle(app_, intent, std::move(recording_id));
  }

 private:
  AppHandle& app_;
};

}  // namespace

std::shared_ptr<MeetingShell> shell_meeting_shell(AppHandle& app) { return std::make_shared<ShellMeetingShell>(app); }

}  // namespace mavren::app
