/*
 * Turns the shell's stored settings into JSON and back. The policy is written as one of three
 * names, taken from a single table that its text form uses too; the other settings are objects
 * whose keys are spelled out once for reading and once for writing, and both spellings must stay
 * the same for a stored value to be read again.
 */
#include "app/shell/shell_settings.h"

#include <array>

namespace mavren::app {
namespace {

// The order is that of the enumerators, as the enumerator's number is the index: the one with
// value 0 is "auto".
constexpr std::array<std::string_view, 3> kPolicy{"auto", "always", "never"};

}  // namespace

// at() throws std::out_of_range for a value with no name here, so a new enumerator needs its name
// in the table.
std::string_view to_string(Policy value) { return kPolicy.at(static_cast<std::size_t>(value)); }

}  // namespace mavren::app

namespace mavren::json {

MAVREN_JSON_ENUM_DEFINITION(app::Policy, app::kPolicy)

expected<app::Bounds, Error> Codec<app::Bounds>::read(const Value& v) {
  app::Bounds b;
  // The record is handed out only when the reading succeeded; otherwise the error passes through
  // and the partly filled local is dropped.
  return read_record("struct Bounds", v,
                     {required("x", b.x), required("y", b.y), required("w", b.w), required("h", b.h)})
      .map([&] { return std::move(b); });
}

Value Codec<app::Bounds>::write(const app::Bounds& b) {
  return object({{"x", b.x}, {"y", b.y}, {"w", b.w}, {"h", b.h}});
}

expected<app::WidgetPosition, Error> Codec<app::WidgetPosition>::read(const Value& v) {
  app::WidgetPosition p;
  return read_record("struct WidgetPosition", v, {required("x", p.x), required("y", p.y)}).map([&] {
    return std::move(p);
  });
}

Value Codec<app::WidgetPosition>::write(const app::WidgetPosition& p) { return object({{"x", p.x}, {"y", p.y}}); }

expected<app::ShortcutConfig, Error> Codec<app::ShortcutConfig>::read(const Value& v) {
  app::ShortcutConfig c;
  // Both keys are read as defaulted, unlike the required keys of the two records above.
  return read_record("struct ShortcutConfig", v,
                     {defaulted("toggleRecording", c.toggle_recording), defaulted("togglePause", c.toggle_pause)})
      .map([&] { return std::move(c); });
}

Value Codec<app::ShortcutConfig>::write(const app::ShortcutConfig& c) {
  return object({{"toggleRecording", c.toggle_recording}, {"togglePause", c.toggle_pause}});
}

}  // namespace mavren::json
