/*
 * Runs the version probe and the candidate search against small shell scripts that pose as ffmpeg,
 * each with its own version word, so an answer shows which script ran. The probe is tested first:
 * the text rule alone, then child processes, then the two ways a hanging one is ended. The search
 * tests share a fixture that lays out a tools folder and PATH folders under a temporary directory
 * and mostly pass a hand-made environment, which keeps the machine's own settings out. Two tests
 * still need a real ffmpeg, one at /usr/bin/ffmpeg and one that the process environment leads to.
 */
#include "media/locator.h"

#include <gtest/gtest.h>

#include <thread>

#include "media/ffmpeg_runner.h"
#include "media/media_testing.h"

namespace mavren::media {
namespace {

using testing::TempDir;
using testing::write_script;

// A stand-in ffmpeg that prints `first_line` (then a second line) and exits with `code`.
std::filesystem::path fake_ffmpeg(const std::filesystem::path& path, const std::string& first_line, int code = 0) {
  // `first_line` lands between single quotes in the script, so it must not contain one. The exit
  // comes after the output, so a non-zero `code` gives a good version line from a failing program.
  return write_script(path, "printf '%s\\n' '" + first_line + "'\necho 'built with gcc'\nexit " +
                                std::to_string(code) + "\n");
}

TEST(FfmpegVersionLine, FirstLineRules) {
  struct Case {
    const char* name;
    std::string output;
    // None means the line is refused; "" means it is accepted with nothing after the prefix.
    std::optional<std::string> version;
  };
  // The prefix ends in one blank. Of the three blanks in "prefix and blanks" it takes the first,
  // and the other two come back as the version.
  const Case cases[] = {
      {"words after the version", "ffmpeg version 9.0.2 Copyright (c) 2000-2025\nmore\n", "9.0.2"},
      {"CR LF", "ffmpeg version 9.0.2-static https://x\r\nmore\r\n", "9.0.2-static"},
      {"no line feed", "ffmpeg version n6.0", "n6.0"},
      {"tab ends the word", "ffmpeg version 5.1.6-0+deb12u1\tx\n", "5.1.6-0+deb12u1"},
      {"only the prefix", "ffmpeg version \n", ""},
      {"prefix and blanks", "ffmpeg version   \n", "  "},
      {"leading blank", " ffmpeg version 9.0.2\n", std::nullopt},
      {"capital F", "Ffmpeg version 9.0.2\n", std::nullopt},
      {"other program", "ffprobe version 9.0.2\n", std::nullopt},
      {"empty first line", "\nffmpeg version 9.0.2\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"invalid UTF-8 after the word", "ffmpeg version 7.1 \xff\n", "7.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_output(c.output), c.version) << c.name;
}

TEST(FfmpegVersionLine, ProbesTheExecutable) {
  TempDir dir;
  EXPECT_EQ(ffmpeg_version_line(fake_ffmpeg(dir / "good", "ffmpeg version 9.0.2 Copyright")), "9.0.2");
  // The line is as good as the one above, so the exit code alone turns the answer into none.
  EXPECT_EQ(ffmpeg_version_line(fake_ffmpeg(dir / "exit1", "ffmpeg version 9.0.2", 1)), std::nullopt);
  EXPECT_EQ(ffmpeg_version_line(dir / "missing"), std::nullopt);
  // A folder exists but cannot be executed, so this is a failed start like the missing file.
  EXPECT_EQ(ffmpeg_version_line(dir.path()), std::nullopt);
  // Only "-version" is asked for.
  const auto args = write_script(dir / "args", "echo \"ffmpeg version [$*]\"\n");
  // `$*` joins all arguments with blanks. No argument would give "[]", and a second one would cut
  // the word to "[-version" at the blank.
  EXPECT_EQ(ffmpeg_version_line(args), "[-version]");
  // The real program.
  const auto real = ffmpeg_version_line("/usr/bin/ffmpeg");
  // The version differs between machines, so only its presence is checked; the assertion also
  // guards the dereference below.
  ASSERT_TRUE(real.has_value());
  EXPECT_FALSE(real->empty());
}

TEST(FfmpegVersionLine, AHungProbeIsKilledAndDoesNotWork) {
  TempDir dir;
  // A valid line is printed first, so output alone must not count as success. `exec` turns the
  // shell itself into sleep; otherwise killing the shell could leave a separate sleep running.
  const auto hang = write_script(dir / "hang", "echo 'ffmpeg version 1'\nexec sleep 3600\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ffmpeg_version_line(hang, std::chrono::milliseconds(1000)), std::nullopt);
  // A loose bound for slow machines: far above the 1 s timeout, yet far below the 3600 s the
  // script would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(testing::own_children().empty()) << "the probe was not reaped";
}

// The client's end kills a probe under the long default bound at once. Run in a child process, since the
// stop cannot be taken back.
TEST(FfmpegVersionLineDeathTest, TheClientsEndKillsAProbeThatNeverAnswers) {
  TempDir dir;
  // `$$` is the shell's process id, and `exec` keeps it, so the number in the file is also that of
  // the sleeping process.
  const auto hang = write_script(dir / "hang", "echo $$ > '" + (dir / "pid").string() +
                                                   "'\necho 'ffmpeg version 1'\nexec sleep 3600\n");
  const auto body = [&] {
    // Starts with a value, so none at the end can only have come from the probe.
    std::optional<std::string> version = "not answered";
    // The probe blocks its caller, so it gets its own thread while this one orders the stop.
    std::thread probe([&] { version = ffmpeg_version_line(hang); });
    const pid_t pid = std::stoi(testing::wait_for_file(dir / "pid", std::chrono::seconds(60)));
    // Ordered only after the pid file has appeared, so that the stop meets a running probe and not
    // one that has yet to start.
    stop_ffmpeg_jobs();
    probe.join();
    bool gone = testing::process_gone(pid);
    // Polls for up to 6000 times 10 ms, which is 60 s, as the process may take a moment to
    // disappear.
    for (int i = 0; i < 6000 && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gone = testing::process_gone(pid);
    }
    // The parent sees only the exit status, so all three conditions are folded into it. `_Exit`
    // skips exit handlers and static destructors.
    std::_Exit(!version && gone && testing::own_children().empty() ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

class Locator : public ::testing::Test {
 protected:
  std::filesystem::path tools() const { return dir_ / "tools"; }
  // The folder is always that of 9.0.2, whatever `line` says, so a test must ask for that version
  // to reach the script.
  std::filesystem::path managed(const std::string& line, int code = 0) const {
    return fake_ffmpeg(installed_ffmpeg_path(tools(), "9.0.2"), line, code);
  }
  std::filesystem::path on_path(const std::string& folder, const std::string& line, int code = 0) const {
    return fake_ffmpeg(dir_ / folder / "ffmpeg", line, code);
  }
  // The other three variables stay unset, so no link folder becomes a candidate.
  LocatorEnvironment env(std::optional<std::string> path) const { return {std::move(path), {}, {}, {}}; }

  TempDir dir_;
};

TEST_F(Locator, ManagedInstallLayout) {
  // Spelled out in full, because `managed` places its script with this same function and would
  // follow a changed layout unnoticed.
  EXPECT_EQ(installed_ffmpeg_path("/data/tools", "9.0.2"), std::filesystem::path("/data/tools/ffmpeg/9.0.2/ffmpeg"));
}

TEST_F(Locator, CandidateOrder) {
  const auto settings_ok = fake_ffmpeg(dir_ / "chosen", "ffmpeg version 7.0");
  // Starts and exits with 0; only its first line disqualifies it.
  const auto settings_bad = fake_ffmpeg(dir_ / "not-ffmpeg", "hello 7.0");
  const auto managed_path = managed("ffmpeg version 9.0.2");
  const auto system_path = on_path("bin", "ffmpeg version 5.1");
  const auto path_var = (dir_ / "bin").string();

  // The user's path wins even when the managed install works.
  EXPECT_EQ(locate_ffmpeg(settings_ok.string(), tools(), "9.0.2", env(path_var)),
            (FfmpegInfo{settings_ok, FfmpegSource::settings, "7.0"}));
  // A user's path that does not work does not stop the search.
  EXPECT_EQ(locate_ffmpeg(settings_bad.string(), tools(), "9.0.2", env(path_var)),
            (FfmpegInfo{managed_path, FfmpegSource::managed, "9.0.2"}));
  EXPECT_EQ(locate_ffmpeg((dir_ / "missing").string(), tools(), "9.0.2", env(path_var)),
            (FfmpegInfo{managed_path, FfmpegSource::managed, "9.0.2"}));
  // Without a managed version the tools folder is not looked at.
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), std::nullopt, env(path_var)),
            (FfmpegInfo{system_path, FfmpegSource::system, "5.1"}));
  // A version whose folder holds nothing goes on to PATH.
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), "8.0", env(path_var)),
            (FfmpegInfo{system_path, FfmpegSource::system, "5.1"}));
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), "9.0.2", env(std::nullopt)),
            (FfmpegInfo{managed_path, FfmpegSource::managed, "9.0.2"}));
  // The managed script is still on disk, but without a version to look for it is not a candidate.
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), std::nullopt, env(std::nullopt)), std::nullopt);
}

TEST_F(Locator, ABrokenManagedInstallFallsThroughToPath) {
  // Something exists at the managed path and prints the right line, so only the probe's exit code
  // can reject it.
  managed("ffmpeg version 9.0.2", 1);
  const auto system_path = on_path("bin", "ffmpeg version 5.1");
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), "9.0.2", env((dir_ / "bin").string())),
            (FfmpegInfo{system_path, FfmpegSource::system, "5.1"}));
}

TEST_F(Locator, PathSearchTakesTheFirstExecutableInAnAbsoluteFolder) {
  // A folder named ffmpeg and a file that is not executable are passed over, as exec does; relative
  // entries are not searched.
  std::filesystem::create_directories(dir_ / "a" / "ffmpeg");
  // Would answer "b" if it were run, so choosing it by mistake would show in the result.
  testing::write_file(dir_ / "b" / "ffmpeg", "#!/bin/sh\necho 'ffmpeg version b'\n");
  const auto c = on_path("c", "ffmpeg version c");
  // Works throughout. When `c` later fails, an answer of "d" would mean that the PATH search had
  // been resumed.
  const auto d = on_path("d", "ffmpeg version d");
  // Starts with two empty entries, which a shell would take as the current folder, and a relative
  // one.
  const std::string path_var = "::relative:" + (dir_ / "a").string() + ":" + (dir_ / "b").string() + ":" +
                               c.parent_path().string() + ":" + d.parent_path().string();
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), std::nullopt, env(path_var)),
            (FfmpegInfo{c, FfmpegSource::system, "c"}));
  // Only the first match is probed: when it fails, the search goes on with the link folders, not PATH.
  fake_ffmpeg(c, "ffmpeg version c", 1);
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), std::nullopt, env(path_var)), std::nullopt);
}

TEST_F(Locator, PackageManagerFoldersFromTheEnvironment) {
  const auto winget = fake_ffmpeg(dir_ / "lad" / "Microsoft" / "WinGet" / "Links" / "ffmpeg", "ffmpeg version w");
  const auto scoop = fake_ffmpeg(dir_ / "up" / "scoop" / "shims" / "ffmpeg", "ffmpeg version s");
  const auto choco = fake_ffmpeg(dir_ / "choco" / "bin" / "ffmpeg", "ffmpeg version c");
  // Found through PATH and probed, but its line is refused, which lets the search reach the link
  // folders.
  const auto broken_path = on_path("bin", "not ffmpeg");
  // The values follow the field order: PATH, LOCALAPPDATA, USERPROFILE, ChocolateyInstall.
  LocatorEnvironment all{(dir_ / "bin").string(), (dir_ / "lad").string(), (dir_ / "up").string(),
                         (dir_ / "choco").string()};
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), std::nullopt, all), (FfmpegInfo{winget, FfmpegSource::system, "w"}));

  // Unset variables drop their candidates only; PATH unset still tries the rest.
  LocatorEnvironment some{std::nullopt, std::nullopt, (dir_ / "up").string(), (dir_ / "choco").string()};
  // A folder where the file should be is dropped without a probe.
  std::filesystem::remove(scoop);
  // Something still exists at the path, so a mere existence check would let it through.
  std::filesystem::create_directories(scoop);
  EXPECT_EQ(locate_ffmpeg(std::nullopt, tools(), std::nullopt, some), (FfmpegInfo{choco, FfmpegSource::system, "c"}));
}

TEST_F(Locator, FindsTheSystemsFfmpegThroughTheProcessEnvironment) {
  const auto env = LocatorEnvironment::from_process();
  ASSERT_TRUE(env.path.has_value());
  // The tools folder is empty here, so asking for a managed version must not keep the search from
  // going on.
  const auto found = locate_ffmpeg(std::nullopt, tools(), "9.0.2", env);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source, FfmpegSource::system);
  // The folder depends on the machine, so only the file name is compared.
  EXPECT_EQ(found->path.filename(), "ffmpeg");
}

}  // namespace
}  // namespace mavren::media
