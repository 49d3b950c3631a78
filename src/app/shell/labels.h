// The shell's user-visible texts: tray menu and tooltip, the quit confirmation, the shell's notifications and
// meeting detection's prompts. The page pushes them in the user's language; until then, and for every text a
// push leaves out, the English defaults apply. Never stored.
#pragma once
#include <string>

#include "common/json.h"

namespace mavren::app {

struct Labels {
  std::string open = "Open Mavren";
  std::string start_recording = "Start recording";
  std::string stop_recording = "Stop recording";
  std::string pause_recording = "Pause";
  std::string resume_recording = "Resume";
  std::string quit = "Quit";
  std::string tooltip_idle = "Mavren";
  std::string tooltip_recording = "Mavren \u2014 recording";
  std::string tooltip_paused = "Mavren \u2014 paused";
  std::string quit_title = "Quit Mavren?";
  std::string quit_recording = "A recording is in progress. It will be stopped and saved before quitting.";
  std::string quit_uploading = "An upload is in progress. It will resume next time you open Mavren.";
  std::string quit_confirm = "Quit";
  std::string cancel = "Cancel";
  std::string hidden_title = "Mavren is still running";
  std::string hidden_body = "Closing the window keeps Mavren in the system tray. Use the tray icon to open it or quit.";
  std::string saved_title = "Recording saved";
  std::string saved_body = "{{title}}";
  std::string error_title = "Couldn't record";
  std::string meeting_record = "Record this meeting";
  std::string meeting_title = "Meeting detected";
  std::string meeting_body = "{{app}} is using your microphone. Open the tray menu to record it.";
  std::string meeting_auto_started = "Recording started for {{app}}.";

  friend bool operator==(const Labels&, const Labels&) = default;
};

}  // namespace mavren::app

// JSON: {"open", "startRecording", ..., "meetingAutoStarted"}, each a string; an absent key takes its default
// (every push is a complete record), any other value fails, a key given twice fails, unknown keys are
// skipped. Also an array of up to 23 strings in that order, the missing tail taking the defaults.
namespace mavren::json {
MAVREN_JSON_CODEC(app::Labels);
}  // namespace mavren::json
