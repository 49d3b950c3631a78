/*
 * Holds the shell's settings records and the clear-tracks result to their exact JSON text. Each
 * case goes straight through json::read_text or json::write_text, with no application or store
 * behind it. Failing reads are compared by their whole message, so a reworded codec error fails
 * here too.
 */
#include "app/shell/shell_settings.h"

#include <gtest/gtest.h>

#include "app/recording/clear_tracks_result.h"

namespace mavren::app {
namespace {

TEST(ShellRecordsJson, Policy) {
  EXPECT_EQ(json::read_text<Policy>(R"("auto")").value(), Policy::auto_);
  // A variant may also come as an object whose key names it and whose value is null, hence "string
  // or map" in the message for `true`.
  EXPECT_EQ(json::read_text<Policy>(R"({"never":null})").value(), Policy::never);
  EXPECT_EQ(json::read_text<Policy>(R"("sometimes")").error().message,
            "unknown variant `sometimes`, expected one of `auto`, `always`, `never`");
  EXPECT_EQ(json::read_text<Policy>("true").error().message, "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(json::write_text(Policy::auto_), R"("auto")");
}

TEST(ShellRecordsJson, Bounds) {
  const Bounds b{-1920, 10, 1200, 800};
  EXPECT_EQ(json::write_text(b), R"({"x":-1920,"y":10,"w":1200,"h":800})");
  // The extra member `scale` is skipped, not refused.
  EXPECT_EQ(json::read_text<Bounds>(R"({"x":-1920,"y":10,"w":1200,"h":800,"scale":2})").value(), b);
  EXPECT_EQ(json::read_text<Bounds>("[-1920,10,1200,800]").value(), b);
  EXPECT_EQ(json::read_text<Bounds>(R"({"x":0,"y":0,"w":1})").error().message, "missing field `h`");
  EXPECT_EQ(json::read_text<Bounds>("[0,0,1]").error().message,
            "invalid length 3, expected struct Bounds with 4 elements");
  // -1 would fit the signed x and y but not the unsigned w: it is refused, not wrapped to
  // 4294967295.
  EXPECT_EQ(json::read_text<Bounds>(R"({"x":0,"y":0,"w":-1,"h":1})").error().message,
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(json::read_text<Bounds>("null").error().message, "invalid type: null, expected struct Bounds");
}

TEST(ShellRecordsJson, ShortcutConfigAndPosition) {
  EXPECT_EQ(json::read_text<ShortcutConfig>("{}").value(), ShortcutConfig{});
  EXPECT_EQ(json::read_text<ShortcutConfig>(R"({"togglePause":"Alt+P"})").value(),
            (ShortcutConfig{"CommandOrControl+Shift+R", "Alt+P"}));
  EXPECT_EQ(json::read_text<ShortcutConfig>(R"(["Alt+R"])").value(),
            (ShortcutConfig{"Alt+R", "CommandOrControl+Shift+P"}));
  // A default stands in only for an absent member; one present with the wrong type fails the whole
  // read.
  EXPECT_EQ(json::read_text<ShortcutConfig>(R"({"togglePause":1})").error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::write_text(ShortcutConfig{}),
            R"({"toggleRecording":"CommandOrControl+Shift+R","togglePause":"CommandOrControl+Shift+P"})");
  EXPECT_EQ(json::read_text<WidgetPosition>("[5,-7]").value(), (WidgetPosition{5, -7}));
  EXPECT_EQ(json::write_text(WidgetPosition{5, -7}), R"({"x":5,"y":-7})");
}

TEST(RecordingRecordsJson, ClearTracksResult) {
  // The count is 2^64 - 1, the largest 64-bit value. Going through a double would round it to
  // 2^64, so this shows it is written as an integer.
  EXPECT_EQ(json::write_text(ClearTracksResult{2, 18446744073709551615ull}),
            R"({"recordings":2,"freedBytes":18446744073709551615})");
}

}  // namespace
}  // namespace mavren::app
