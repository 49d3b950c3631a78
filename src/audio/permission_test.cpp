/*
 * Checks how consent texts turn into a permission status, and that the settings launcher starts
 * just the program it is given. The status tests script their values through FixedConsentStore.
 * The launch tests pass `touch` a marker path in the temp directory and take the marker's
 * existence as the sign that a program ran. Their waitpid checks ask about any child of the test
 * process, so an unreaped child started elsewhere in it would fail them.
 */
#include "audio/permission.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace mavren::audio {
namespace {

TEST(PermissionStatusOf, ReadsTheConsentValues) {
  struct Case {
    std::optional<std::string> microphone;
    std::optional<std::string> desktop;
    PermissionStatus expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, PermissionStatus::granted},  // this platform: no entries
      {"Deny", std::nullopt, PermissionStatus::denied},
      {"dEnY", std::nullopt, PermissionStatus::denied},
      {std::nullopt, "DENY", PermissionStatus::denied},
      {"Allow", std::nullopt, PermissionStatus::granted},
      {"Denied", std::nullopt, PermissionStatus::granted},
      {"deny ", std::nullopt, PermissionStatus::granted},
      {"", "deny", PermissionStatus::granted},  // the first value, when present, decides
  };
  for (const auto& c : cases) {
    FixedConsentStore store(c.microphone, c.desktop);
    EXPECT_EQ(permission_status_of(PermissionKind::microphone, store), c.expected)
        << c.microphone.value_or("<none>") << " / " << c.desktop.value_or("<none>");
    // Checked against the denying rows too, because the store must have no say for system audio.
    EXPECT_EQ(permission_status_of(PermissionKind::system_audio, store), PermissionStatus::granted);
  }
  EXPECT_EQ(permission_status_of(PermissionKind::microphone), PermissionStatus::granted);
}

TEST(PermissionRecords, JsonNames) {
  EXPECT_EQ(to_string(PermissionKind::system_audio), "system_audio");
  EXPECT_EQ(to_string(PermissionStatus::not_determined), "not_determined");
}

TEST(OpenMicrophonePrivacySettings, SystemAudioIsNotImplementedAndStartsNothing) {
  const auto marker = std::filesystem::temp_directory_path() / "mavren_settings_not_started";
  // A marker left by an earlier run would fail the final check.
  std::filesystem::remove(marker);
  auto result = open_microphone_privacy_settings(PermissionKind::system_audio, {"touch", marker.string()});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AudioErrorKind::Unsupported);
  EXPECT_EQ(result.error().reason, UnsupportedReason::NotImplemented);
  // Gives a wrongly started touch time to create the marker; checked at once, its absence would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(OpenMicrophonePrivacySettings, StartsTheProgramWithoutShellAndLeavesNoChild) {
  const auto dir = std::filesystem::temp_directory_path() / "mavren_settings_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // An argument a shell would split and expand must reach the program as one word.
  const auto marker = dir / "a b;$(echo x)";
  ASSERT_TRUE(open_microphone_privacy_settings(PermissionKind::microphone, {"touch", marker.string()}));
  // The launcher returns without waiting for touch to finish, so poll for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // Nothing is left for this process to reap.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means no child at all: a running one would have made waitpid return 0, a zombie its
  // process id.
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove_all(dir);
}

TEST(OpenMicrophonePrivacySettings, MissingProgramIsAnIoError) {
  auto result = open_microphone_privacy_settings(PermissionKind::microphone, {"mavren-no-such-program"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AudioErrorKind::Io);
  EXPECT_EQ(result.error().display(), "文件读写失败:No such file or directory");
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace mavren::audio
