/*
 * Checks thread names and failures, the limits of log files, and a clock that is moved by hand.
 * The thread tests read what a body wrote only after joining it, so the shared locals need no
 * lock. The log test sets up logging for a folder of its own and goes back to default options
 * before removing that folder.
 */
#include "common/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/clock.h"
#include "common/log.h"

namespace mavren {
namespace {

std::string os_name_of_current_thread() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Thread, OsNameIsCutToFifteenBytesOnACharacterBoundary) {
  EXPECT_EQ(os_thread_name("audio-mic"), "audio-mic");
  EXPECT_EQ(os_thread_name("audio-device-watch"), "audio-device-wa");
  EXPECT_EQ(os_thread_name("录音录音录音"), "录音录音录");  // 15 bytes = 5 characters
  EXPECT_EQ(os_thread_name("ab录音录音录音"), "ab录音录音");  // 14 bytes: the next character does not fit
}

TEST(Thread, NamesTheThreadAndReportsAnEscapedException) {
  std::string whole, os;
  NamedThread ok("supervisor-system", [&] {
    whole = current_thread_name();
    os = os_name_of_current_thread();
  });
  EXPECT_EQ(ok.join(), std::nullopt);
  EXPECT_EQ(whole, "supervisor-system");
  EXPECT_EQ(os, "supervisor-syst");

  NamedThread failing("pipeline-mic", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(failing.join(), std::optional<std::string>("boom"));
  // An int has no message, so the join answers an empty string, which still differs from the none
  // of a normal end.
  NamedThread odd("odd", [] { throw 42; });
  EXPECT_EQ(odd.join(), std::optional<std::string>(""));
  EXPECT_FALSE(odd.joinable());
}

TEST(Log, FileIsCappedAndDisabledTargetsAreSilent) {
  // The process id keeps simultaneous runs apart; leftovers under a reused id are removed first.
  auto dir = std::filesystem::temp_directory_path() / ("mavren-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  LogOptions options;
  options.console = false;
  options.file = dir / "client.log";
  options.max_file_bytes = 4000;
  options.disabled_targets = {"pulseaudio::client::reactor"};
  init_logging(options);

  logger("pulseaudio::client::reactor")->info("hidden record");
  // The bracketed thread name takes 22 bytes, so 200 records that carry it need at least 4400,
  // more than one 4000-byte file may hold.
  NamedThread writer("meeting-monitor-long", [] {
    for (int i = 0; i < 200; ++i) logger("mavren_client_lib::net")->info("record {}", i);
  });
  writer.join();
  logger("mavren_client_lib::net")->flush();

  std::uintmax_t total = 0;
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_LE(entry.file_size(), 4000u) << entry.path();
    total += entry.file_size();
    std::ifstream in(entry.path());
    text += std::string(std::istreambuf_iterator<char>(in), {});
  }
  // This is room for two full files: older records may be gone, but the last one must still be
  // found.
  EXPECT_LE(total, 8000u);
  EXPECT_NE(text.find("record 199"), std::string::npos);
  EXPECT_NE(text.find("[meeting-monitor-long]"), std::string::npos);  // whole name, not the OS's 15 bytes
  EXPECT_EQ(text.find("hidden record"), std::string::npos);
  init_logging(LogOptions{});
  std::filesystem::remove_all(dir);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock;
  auto m = clock.monotonic();
  auto w = clock.wall_ms();
  EXPECT_EQ(clock.monotonic(), m);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.monotonic() - m, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.wall_ms() - w, 1500);
  // The epoch makes the wall time 0, while the monotonic time keeps its 1500 ms: setting one does
  // not move the other.
  clock.set_wall(std::chrono::system_clock::time_point{});
  EXPECT_EQ(clock.wall_ms(), 0);
  EXPECT_EQ(clock.monotonic() - m, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace mavren
