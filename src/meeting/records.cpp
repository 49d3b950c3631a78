/*
 * Gives the meeting enums their names and the meeting records their JSON forms. One array of names
 * per enum serves both to_string() and the JSON codec, so the two cannot disagree. A reader fills
 * a default-constructed record and hands it out only when read_record() succeeds. Readers and
 * writers list their members separately, so a member added to a record that is also read has to be
 * entered in both.
 */
#include "meeting/records.h"

#include <array>

namespace mavren::meeting {
namespace {

// Indexed by the enumerators' values.
constexpr std::array<std::string_view, 2> kMeetingAction{"notify", "auto_start"};
constexpr std::array<std::string_view, 2> kAppKind{"meeting", "browser"};
// The position is the enumerator's value: Confidence::high is 2 and takes the third name. One name
// too many does not compile, but one too few leaves an empty name at the end.
constexpr std::array<std::string_view, 3> kConfidence{"low", "medium", "high"};

}  // namespace

// at() throws for a value outside the enumerators instead of reading past the array.
std::string_view to_string(MeetingAction value) { return kMeetingAction.at(static_cast<std::size_t>(value)); }
std::string_view to_string(AppKind value) { return kAppKind.at(static_cast<std::size_t>(value)); }
std::string_view to_string(Confidence value) { return kConfidence.at(static_cast<std::size_t>(value)); }

}  // namespace mavren::meeting

namespace mavren::json {

// The name arrays are private to this source file, so these definitions have to stay in it, below
// the arrays.
MAVREN_JSON_ENUM_DEFINITION(meeting::MeetingAction, meeting::kMeetingAction)
MAVREN_JSON_ENUM_DEFINITION(meeting::AppKind, meeting::kAppKind)
MAVREN_JSON_ENUM_DEFINITION(meeting::Confidence, meeting::kConfidence)

expected<meeting::MeetingConfig, Error> Codec<meeting::MeetingConfig>::read(const Value& v) {
  meeting::MeetingConfig c;
  // The list order is also the order of the array form: [true,"auto_start"] sets `enabled` and
  // `action` and leaves the other two at their defaults.
  return read_record("struct MeetingConfig", v,
                     {defaulted("enabled", c.enabled), defaulted("action", c.action), defaulted("mode", c.mode),
                      defaulted("autoStop", c.auto_stop)})
      .map([&] { return std::move(c); });
}

Value Codec<meeting::MeetingConfig>::write(const meeting::MeetingConfig& c) {
  return object({{"enabled", c.enabled},
                 {"action", json::write(c.action)},
                 {"mode", json::write(c.mode)},
                 {"autoStop", c.auto_stop}});
}

expected<meeting::CustomApp, Error> Codec<meeting::CustomApp>::read(const Value& v) {
  meeting::CustomApp app;
  // Nothing here has a default, so {"id":"a","name":"A"} fails for want of `process`, while an
  // empty string is accepted.
  return read_record("struct CustomApp", v,
                     {required("id", app.id), required("name", app.name), required("process", app.process)})
      .map([&] { return std::move(app); });
}

Value Codec<meeting::CustomApp>::write(const meeting::CustomApp& app) {
  return object({{"id", app.id}, {"name", app.name}, {"process", app.process}});
}

expected<meeting::Overrides, Error> Codec<meeting::Overrides>::read(const Value& v) {
  meeting::Overrides o;
  return read_record("struct Overrides", v, {defaulted("disabled", o.disabled), defaulted("custom", o.custom)})
      .map([&] { return std::move(o); });
}

Value Codec<meeting::Overrides>::write(const meeting::Overrides& o) {
  // Writes `disabled` first, whichever order the text that was read had.
  return object({{"disabled", json::write(o.disabled)}, {"custom", json::write(o.custom)}});
}

Value Codec<meeting::MeetingAppItem>::write(const meeting::MeetingAppItem& item) {
  return object({{"id", item.id},
                 {"name", item.name},
                 {"kind", json::write(item.kind)},
                 {"builtin", item.builtin},
                 {"enabled", item.enabled}});
}

Value Codec<meeting::MeetingDetection>::write(const meeting::MeetingDetection& d) {
  return object({{"appId", d.app_id}, {"appName", d.app_name}, {"confidence", json::write(d.confidence)}});
}

Value Codec<meeting::RunningProgram>::write(const meeting::RunningProgram& p) {
  return object({{"name", p.name}, {"usingMic", p.using_mic}});
}

}  // namespace mavren::json
