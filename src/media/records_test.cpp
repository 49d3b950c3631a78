/*
 * Compares the JSON text of the media records literally, so member names, their order and the null
 * rules are all fixed here. It also covers the path check that has to come before writing.
 */
#include "media/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mavren::media {
namespace {

TEST(MediaRecordsJson, ProgressRatioIsShortestOrNull) {
  // 0.1f widened to double would print as 0.10000000149011612; the expected text is the shortest
  // that still reads back as the same float.
  EXPECT_EQ(json::write_text(MediaProgress{"r1", "import", 0.1f}), R"({"taskId":"r1","phase":"import","ratio":0.1})");
  // JSON has no number for NaN or infinity, so both must look the same as a missing ratio.
  for (auto ratio : {std::optional<float>(), std::optional<float>(std::nanf("")),
                     std::optional<float>(std::numeric_limits<float>::infinity())}) {
    EXPECT_EQ(json::write_text(MediaProgress{"ffmpeg-install", "verify", ratio}),
              R"({"taskId":"ffmpeg-install","phase":"verify","ratio":null})");
  }
}

TEST(MediaRecordsJson, StatusWritesEveryMember) {
  EXPECT_EQ(json::write_text(FfmpegStatus{}),
            R"({"location":null,"canInstall":false,"installVersion":null,"installSize":null,"license":null,)"
            R"("downloadedFrom":null,"settingsPath":null,"installing":false})");
  // The size is 2^64 - 1, the largest uint64; a detour through double would round it to
  // 18446744073709551616 and fail the comparison.
  const FfmpegStatus full{FfmpegInfo{"/opt/ffmpeg/9.0.2/ffmpeg", FfmpegSource::managed, "9.0.2"},
                          true,
                          "9.0.2",
                          18446744073709551615ull,
                          "GPL-3.0",
                          "https://mirror.example/ffmpeg.tar.xz",
                          "/usr/bin/ffmpeg",
                          true};
  EXPECT_EQ(
      json::write_text(full),
      R"({"location":{"path":"/opt/ffmpeg/9.0.2/ffmpeg","source":"managed","version":"9.0.2"},)"
      R"("canInstall":true,"installVersion":"9.0.2","installSize":18446744073709551615,"license":"GPL-3.0",)"
      R"("downloadedFrom":"https://mirror.example/ffmpeg.tar.xz","settingsPath":"/usr/bin/ffmpeg","installing":true})");
  EXPECT_TRUE(check_writable(full).has_value());
  EXPECT_TRUE(check_writable(FfmpegStatus{}).has_value());
  FfmpegStatus bad_path;
  // The slash ends the hex escape, leaving the single byte 0xFF, which never occurs in valid
  // UTF-8.
  bad_path.location = FfmpegInfo{"/tmp/\xff/ffmpeg", FfmpegSource::settings, "6.0"};
  EXPECT_EQ(check_writable(bad_path).error().message, "path contains invalid UTF-8 characters");
}

TEST(MediaRecordsJson, PreparedUpload) {
  EXPECT_EQ(json::write_text(PreparedUpload{"/r/upload.mp3", "会议.mp3", "audio/mpeg", 1234, true}),
            R"({"path":"/r/upload.mp3","name":"会议.mp3","mime":"audio/mpeg","sizeBytes":1234,"compressed":true})");
}

}  // namespace
}  // namespace mavren::media
