#include "app/shell/labels.h"

namespace mavren::json {

expected<app::Labels, Error> Codec<app::Labels>::read(const Value& v) {
  app::Labels l;
  return read_record("struct Labels", v,
                     {defaulted("open", l.open), defaulted("startRecording", l.start_recording),
                      defaulted("stopRecording", l.stop_recording), defaulted("pauseRecording", l.pause_recording),
                      defaulted("resumeRecording", l.resume_recording), defaulted("quit", l.quit),
                      defaulted("tooltipIdle", l.tooltip_idle), defaulted("tooltipRecording", l.tooltip_recording),
                      defaulted("tooltipPaused", l.tooltip_paused), defaulted("quitTitle", l.quit_title),
                      defaulted("quitRecording", l.quit_recording), defaulted("quitUploading", l.quit_uploading),
                      defaulted("quitConfirm", l.quit_confirm), defaulted("cancel", l.cancel),
                      defaulted("hiddenTitle", l.hidden_title), defaulted("hiddenBody", l.hidden_body),
                      defaulted("savedTitle", l.saved_title), defaulted("savedBody", l.saved_body),
                      defaulted("errorTitle", l.error_title), defaulted("meetingRecord", l.meeting_record),
                      defaulted("meetingTitle", l.meeting_title), defaulted("meetingBody", l.meeting_body),
                      defaulted("meetingAutoStarted", l.meeting_auto_started)})
      .map([&] { return std::move(l); });
}

Value Codec<app::Labels>::write(const app::Labels& l) {
  return object({{"open", l.open},
                 {"startRecording", l.start_recording},
                 {"stopRecording", l.stop_recording},
                 {"pauseRecording", l.pause_recording},
                 {"resumeRecording", l.resume_recording},
                 {"quit", l.quit},
                 {"tooltipIdle", l.tooltip_idle},
                 {"tooltipRecording", l.tooltip_recording},
                 {"tooltipPaused", l.tooltip_paused},
                 {"quitTitle", l.quit_title},
                 {"quitRecording", l.quit_recording},
                 {"quitUploading", l.quit_uploading},
                 {"quitConfirm", l.quit_confirm},
                 {"cancel", l.cancel},
                 {"hiddenTitle", l.hidden_title},
                 {"hiddenBody", l.hidden_body},
                 {"savedTitle", l.saved_title},
                 {"savedBody", l.saved_body},
                 {"errorTitle", l.error_title},
                 {"meetingRecord", l.meeting_record},
                 {"meetingTitle", l.meeting_title},
                 {"meetingBody", l.meeting_body},
                 {"meetingAutoStarted", l.meeting_auto_started}});
}

}  // namespace mavren::json
