/*
 * Checks the JSON forms of the meeting records by exact text, both what is written and the message
 * each bad input gives. Reading is tried in the object form and the array form. The tables pair a
 * text with the record or message expected, and a mismatch prints the text. The settings records
 * are read as well as written, while the others are only written.
 */
#include "meeting/records.h"

#include <gtest/gtest.h>

namespace mavren::meeting {
namespace {

using audio::RecordingMode;

TEST(MeetingConfigJson, ReadingWithDefaults) {
  struct Case {
    const char* text;
    MeetingConfig expected;
  };
  // The fourth text gives the enum as an object with a single null member, which reads the same as
  // the plain name, and has an unknown member `x` that is skipped.
  const Case reads[] = {
      {"{}", MeetingConfig{}},
      {R"({"enabled":true})", {true, MeetingAction::notify, RecordingMode::both, false}},
      {R"([true,"auto_start"])", {true, MeetingAction::auto_start, RecordingMode::both, false}},
      {R"({"action":{"auto_start":null},"mode":"mic","autoStop":true,"x":1})",
       {false, MeetingAction::auto_start, RecordingMode::mic, true}},
      {"[]", MeetingConfig{}},
  };
  for (const auto& c : reads) EXPECT_EQ(json::read_text<MeetingConfig>(c.text).value(), c.expected) << c.text;

  struct Bad {
    const char* text;
    const char* error;
  };
  // Covers a repeated member, names outside an enum, null in place of a default, one array value
  // more than the four members, and a value that is no record at all.
  const Bad bad[] = {
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {R"({"action":"autoStart"})", "unknown variant `autoStart`, expected `notify` or `auto_start`"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"([true,"notify","both",false,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"mode":"import"})", "unknown variant `import`, expected one of `mic`, `system`, `both`"},
      {"1", "invalid type: integer `1`, expected struct MeetingConfig"},
  };
  for (const auto& c : bad) EXPECT_EQ(json::read_text<MeetingConfig>(c.text).error().message, c.error) << c.text;
}

TEST(MeetingConfigJson, DefaultIsWrittenWithAllFourMembers) {
  // The whole text is compared, so reordering the members in the writer fails here even though the
  // JSON would mean the same.
  EXPECT_EQ(json::write_text(MeetingConfig{}), R"({"enabled":false,"action":"notify","mode":"both","autoStop":false})");
}

TEST(OverridesJson, ReadAndWrite) {
  // Puts `custom` before `disabled` and mixes an object and an array among its elements, to show
  // that both are read.
  const auto o =
      json::read_text<Overrides>(
          R"({"custom":[{"id":"a","name":"A","process":" x.exe ","extra":1},["b","B",""]],"disabled":["zoom"]})")
          .value();
  // The unknown `extra` is dropped, the spaces around x.exe are kept and an empty `process` is
  // accepted.
  EXPECT_EQ(o, (Overrides{{"zoom"}, {{"a", "A", " x.exe "}, {"b", "B", ""}}}));
  // Writing brings the text to one form: `disabled` comes first and the element read from an array
  // becomes an object.
  EXPECT_EQ(
      json::write_text(o),
      R"({"disabled":["zoom"],"custom":[{"id":"a","name":"A","process":" x.exe "},{"id":"b","name":"B","process":""}]})");
  EXPECT_EQ(json::read_text<Overrides>("{}").value(), Overrides{});
  // The single array value fills `disabled`, the first member in the reader's list, and `custom`
  // stays empty.
  EXPECT_EQ(json::read_text<Overrides>(R"([["zoom"]])").value(), (Overrides{{"zoom"}, {}}));

  struct Bad {
    const char* text;
    const char* error;
  };
  // Two values are too few for a CustomApp, which has no defaults to fill in, unlike the shorter
  // arrays that Overrides accepts. An error inside an element is reported in the element's own
  // words, without its place in the list.
  const Bad bad[] = {
      {R"({"custom":[{"id":"a","name":"A"}]})", "missing field `process`"},
      {R"({"custom":[["a","A"]]})", "invalid length 2, expected struct CustomApp with 3 elements"},
      {R"({"custom":[1]})", "invalid type: integer `1`, expected struct CustomApp"},
      {R"({"disabled":null})", "invalid type: null, expected a sequence"},
      {R"({"disabled":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("zoom")", "invalid type: string \"zoom\", expected struct Overrides"},
      {R"({"custom":[{"id":"a","id":"b","name":"A","process":"p"}]})", "duplicate field `id`"},
  };
  for (const auto& c : bad) EXPECT_EQ(json::read_text<Overrides>(c.text).error().message, c.error) << c.text;
}

TEST(MeetingRecordsJson, WrittenForms) {
  EXPECT_EQ(json::write_text(std::vector<MeetingAppItem>{{"zoom", "Zoom", AppKind::meeting, true, false},
                                                         {"browser", "Browser", AppKind::browser, true, true}}),
            R"([{"id":"zoom","name":"Zoom","kind":"meeting","builtin":true,"enabled":false},)"
            R"({"id":"browser","name":"Browser","kind":"browser","builtin":true,"enabled":true}])");
  // Characters outside ASCII are written as they are, not as escapes.
  EXPECT_EQ(json::write_text(MeetingDetection{"feishu", "飞书会议", Confidence::high}),
            R"({"appId":"feishu","appName":"飞书会议","confidence":"high"})");
  // An empty optional becomes null, not an object with empty members.
  EXPECT_EQ(json::write_text(std::optional<MeetingDetection>()), "null");
  EXPECT_EQ(json::write_text(std::vector<RunningProgram>{{"zoom", true}, {"bash", false}}),
            R"([{"name":"zoom","usingMic":true},{"name":"bash","usingMic":false}])");
}

}  // namespace
}  // namespace mavren::meeting
