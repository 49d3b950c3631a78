#include "meeting/records.h"

#include <array>

namespace mavren::meeting {
namespace {

// Indexed by the enumerators' values.
constexpr std::array<std::string_view, 2> kMeetingAction{"notify", "auto_start"};
constexpr std::array<std::string_view, 2> kAppKind{"meeting", "browser"};
constexpr std::array<std::string_view, 3> kConfidence{"low", "medium", "high"};

}  // namespace

std::string_view to_string(MeetingAction value) { return kMeetingAction.at(static_cast<std::size_t>(value)); }
std::string_view to_string(AppKind value) { return kAppKind.at(static_cast<std::size_t>(value)); }
std::string_view to_string(Confidence value) { return kConfidence.at(static_cast<std::size_t>(value)); }

}  // namespace mavren::meeting

namespace mavren::json {

expected<meeting::MeetingAction, Error> Codec<meeting::MeetingAction>::read(const Value& v) {
  return read_enum<meeting::MeetingAction>(v, meeting::kMeetingAction);
}
Value Codec<meeting::MeetingAction>::write(const meeting::MeetingAction& e) {
  return write_enum(e, meeting::kMeetingAction);
}
expected<meeting::AppKind, Error> Codec<meeting::AppKind>::read(const Value& v) {
  return read_enum<meeting::AppKind>(v, meeting::kAppKind);
}
Value Codec<meeting::AppKind>::write(const meeting::AppKind& e) { return write_enum(e, meeting::kAppKind); }
expected<meeting::Confidence, Error> Codec<meeting::Confidence>::read(const Value& v) {
  return read_enum<meeting::Confidence>(v, meeting::kConfidence);
}
Value Codec<meeting::Confidence>::write(const meeting::Confidence& e) { return write_enum(e, meeting::kConfidence); }

expected<meeting::MeetingConfig, Error> Codec<meeting::MeetingConfig>::read(const Value& v) {
  meeting::MeetingConfig c;
  if (auto r = read_record("struct MeetingConfig", v,
                           {defaulted("enabled", c.enabled), defaulted("action", c.action),
                            defaulted("mode", c.mode), defaulted("autoStop", c.auto_stop)});
      !r) {
    return unexpected(r.error());
  }
  return c;
}

Value Codec<meeting::MeetingConfig>::write(const meeting::MeetingConfig& c) {
  return object({{"enabled", c.enabled},
                 {"action", json::write(c.action)},
                 {"mode", json::write(c.mode)},
                 {"autoStop", c.auto_stop}});
}

expected<meeting::CustomApp, Error> Codec<meeting::CustomApp>::read(const Value& v) {
  meeting::CustomApp app;
  if (auto r = read_record("struct CustomApp", v,
                           {required("id", app.id), required("name", app.name), required("process", app.process)});
      !r) {
    return unexpected(r.error());
  }
  return app;
}

Value Codec<meeting::CustomApp>::write(const meeting::CustomApp& app) {
  return object({{"id", app.id}, {"name", app.name}, {"process", app.process}});
}

expected<meeting::Overrides, Error> Codec<meeting::Overrides>::read(const Value& v) {
  meeting::Overrides o;
  if (auto r = read_record("struct Overrides", v, {defaulted("disabled", o.disabled), defaulted("custom", o.custom)});
      !r) {
    return unexpected(r.error());
  }
  return o;
}

Value Codec<meeting::Overrides>::write(const meeting::Overrides& o) {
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

}  // namespace mavren::json
