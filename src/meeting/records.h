// Meeting-detection records that cross to the page or into settings, with their JSON forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/records.h"
#include "common/json.h"

namespace mavren::meeting {

// What a confirmed meeting does: only prompt, or start a recording by itself.
enum class MeetingAction : std::uint8_t { notify = 0, auto_start = 1 };
// A dedicated meeting application, or a web browser (a weak hint only).
enum class AppKind : std::uint8_t { meeting = 0, browser = 1 };
enum class Confidence : std::uint8_t { low = 0, medium = 1, high = 2 };

std::string_view to_string(MeetingAction value);
std::string_view to_string(AppKind value);
std::string_view to_string(Confidence value);

// The setting "meeting.config". Default-constructed: the default configuration (detection off).
struct MeetingConfig {
  bool enabled = false;
  MeetingAction action = MeetingAction::notify;
  audio::RecordingMode mode = audio::RecordingMode::both;
  bool auto_stop = false;

  friend bool operator==(const MeetingConfig&, const MeetingConfig&) = default;
};

// An application the user adds; nothing is checked when read (the catalog merge trims `process`).
struct CustomApp {
  std::string id;
  std::string name;
  std::string process;

  friend bool operator==(const CustomApp&, const CustomApp&) = default;
};

// The setting "meeting.apps": built-in ids switched off, and the user's own applications in order.
struct Overrides {
  std::vector<std::string> disabled;
  std::vector<CustomApp> custom;

  friend bool operator==(const Overrides&, const Overrides&) = default;
};

// One row of `meeting_list_apps`.
struct MeetingAppItem {
  std::string id;
  std::string name;
  AppKind kind = AppKind::meeting;
  bool builtin = false;
  bool enabled = false;

  friend bool operator==(const MeetingAppItem&, const MeetingAppItem&) = default;
};

// What a scan picked: payload of "meeting://detected" and the answer of `meeting_pending`.
struct MeetingDetection {
  std::string app_id;
  std::string app_name;
  Confidence confidence = Confidence::low;

  friend bool operator==(const MeetingDetection&, const MeetingDetection&) = default;
};

// What the debouncer reports: a meeting confirmed by the scans, or the end of the confirmed one. Stays in
// the process; never written.
struct MeetingDetected {
  MeetingDetection detection;
  friend bool operator==(const MeetingDetected&, const MeetingDetected&) = default;
};
struct MeetingEnded {
  friend bool operator==(const MeetingEnded&, const MeetingEnded&) = default;
};
using MeetingEvent = std::variant<MeetingDetected, MeetingEnded>;

// One row of `meeting_running_programs`.
struct RunningProgram {
  std::string name;
  bool using_mic = false;

  friend bool operator==(const RunningProgram&, const RunningProgram&) = default;
};

}  // namespace mavren::meeting

// JSON forms: every member always written, in declared order. Reading skips unknown members, rejects a
// member given twice or of the wrong type (null included: "enabled": null is an error, not the default),
// and accepts the array form: MeetingConfig with up to 4 values and Overrides with up to 2 (missing trailing
// values take their defaults), CustomApp with exactly 3. Error names: "struct MeetingConfig", "struct
// Overrides", "struct CustomApp".
namespace mavren::json {
MAVREN_JSON_CODEC(meeting::MeetingAction);
MAVREN_JSON_CODEC(meeting::AppKind);
MAVREN_JSON_CODEC(meeting::Confidence);
MAVREN_JSON_CODEC(meeting::MeetingConfig);
MAVREN_JSON_CODEC(meeting::CustomApp);
MAVREN_JSON_CODEC(meeting::Overrides);
MAVREN_JSON_WRITER(meeting::MeetingAppItem);
MAVREN_JSON_WRITER(meeting::MeetingDetection);
MAVREN_JSON_WRITER(meeting::RunningProgram);
}  // namespace mavren::json
