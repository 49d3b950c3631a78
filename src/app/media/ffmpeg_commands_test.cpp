// The ffmpeg commands through the application's command table, with stand-in "ffmpeg" scripts in a private
// application-data folder and a PATH of the test's own.
#include "app/media/ffmpeg_commands.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "media/media_testing.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;
using media::testing::TempDir;
using media::testing::write_file;
using media::testing::write_script;
namespace fs = std::filesystem;

// Stands in for a working ffmpeg. The word after "version" is what the commands report, here
// "9.0.2-test", which differs from the folder name 9.0.2 so that the two can be told apart.
constexpr const char* kVersionScript = "echo 'ffmpeg version 9.0.2-test'\n";

// Runs commands against a real store and an in-process app. The order of the members matters: dir
// comes first because the app's data path is built from it and its files must outlast the rest,
// and runtime precedes app, which is constructed with it.
class FfmpegCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    saved_path = path ? path : "";
    // PATH is replaced, not extended, so an ffmpeg installed on the machine running the tests
    // cannot be found.
    setenv("PATH", (dir / "bin").c_str(), 1);
    fs::create_directories(dir / "bin");
    auto opened = store::Store::open(dir / "mavren.db");
    ASSERT_TRUE(opened.has_value());
    store = *opened;
    // The commands take the store and the media state from here; the tests keep the same shared
    // pointers, so they can set up and inspect what a command sees.
    app.states().manage(store);
    app.states().manage(media);
  }
  void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }

  Settlement call(const std::string& command, json::Value args = json::Value::object()) {
    auto answer = app.call(command_table(), command, std::move(args));
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready) << command;
    return answer.get();
  }
  // Turns either outcome into one string, so a comparison that fails shows the code that came
  // instead.
  std::string code_of(const Settlement& s) { return s ? "resolved" : s.error().value("code", "?"); }

  // The folder is named after the manifest's version for this platform. When the manifest moves to
  // another version, this path and the expected status text must move with it.
  fs::path managed() const { return dir / "data" / "tools" / "ffmpeg" / "9.0.2" / "ffmpeg"; }

  TempDir dir;
  std::string saved_path;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<MediaState> media = std::make_shared<MediaState>();
  // Two blocking threads let a status job run beside an install that still holds one.
  Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  InProcessApp app{runtime, dir / "data"};
};

TEST_F(FfmpegCommands, StatusWithoutAnyFfmpeg) {
  auto status = call("media_ffmpeg_status");
  ASSERT_TRUE(status) << json::dump(status.error());
  // Compares the whole text, so the key names, their order and the nulls of absent values are
  // pinned too. The size, version and license come from the built-in manifest.
  EXPECT_EQ(json::dump(*status),
            R"({"location":null,"canInstall":true,"installVersion":"9.0.2","installSize":43737520,)"
            R"("license":"LGPL","downloadedFrom":null,"settingsPath":null,"installing":false})");
}

TEST_F(FfmpegCommands, StatusNamesWhereTheFfmpegInUseCameFrom) {
  write_script(managed(), kVersionScript);
  // The file ends in a newline and the expected answer does not: the origin is reported without
  // it.
  write_file(managed().parent_path() / "origin", "https://mirror.example/ffmpeg.xz\n");
  auto own = call("media_ffmpeg_status");
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["location"]["source"], "managed");
  EXPECT_EQ((*own)["downloadedFrom"], "https://mirror.example/ffmpeg.xz");

  // A stored path that no longer works, and a system ffmpeg first in line: the origin is not shown.
  fs::remove_all(dir / "data" / "tools");
  write_script(dir / "bin" / "ffmpeg", kVersionScript);
  ASSERT_TRUE(store->set_setting(kFfmpegPathSetting, std::string("/nowhere/ffmpeg")));
  auto system = call("media_ffmpeg_status");
  ASSERT_TRUE(system);
  EXPECT_EQ((*system)["location"]["source"], "system");
  EXPECT_EQ((*system)["location"]["path"], (dir / "bin" / "ffmpeg").string());
  EXPECT_EQ((*system)["downloadedFrom"], nullptr);
  // The stored path is still reported although it does not work and another ffmpeg is in use.
  EXPECT_EQ((*system)["settingsPath"], "/nowhere/ffmpeg");
}

TEST_F(FfmpegCommands, SetPathKeepsOnlyAWorkingFfmpeg) {
  write_file(dir / "notes.txt", "text");
  fs::create_directories(dir / "folder");
  write_script(dir / "mine" / "ffmpeg", kVersionScript);
  ASSERT_TRUE(store->set_setting(kFfmpegPathSetting, std::string("/before/ffmpeg")));
  // A plain text file, a folder and an empty string. The empty string is refused like any bad
  // path; only null or a missing argument clears the setting.
  for (std::string bad : {(dir / "notes.txt").string(), (dir / "folder").string(), std::string()}) {
    auto answer = call("media_ffmpeg_set_path", {{"path", bad}});
    EXPECT_EQ(code_of(answer), "media.invalid_path") << bad;
    if (!answer) {
      EXPECT_EQ(answer.error()["message"], "这个路径下没有可运行的 ffmpeg");
    }
    // The earlier setting must survive each refusal, which shows that nothing is saved before the
    // probe has passed.
    EXPECT_EQ(store->get_setting_text(kFfmpegPathSetting).value(), R"("/before/ffmpeg")");
  }
  auto chosen = call("media_ffmpeg_set_path", {{"path", (dir / "mine" / "ffmpeg").string()}});
  ASSERT_TRUE(chosen) << json::dump(chosen.error());
  EXPECT_EQ((*chosen)["source"], "settings");
  EXPECT_EQ((*chosen)["version"], "9.0.2-test");
  EXPECT_EQ(store->get_setting_text(kFfmpegPathSetting).value(), json::dump(json::Value((dir / "mine" / "ffmpeg").string())));

  // Cleared: stored as null, and the answer is what is found without it.
  auto cleared = call("media_ffmpeg_set_path", {{"path", nullptr}});
  ASSERT_TRUE(cleared);
  // Null, because the script under mine is reachable only through the setting, the test's bin
  // folder is empty and no own copy exists yet.
  EXPECT_EQ(*cleared, nullptr);
  EXPECT_EQ(store->get_setting_text(kFfmpegPathSetting).value(), "null");
  write_script(managed(), kVersionScript);
  // Leaving the argument out clears just as null does, and now the own copy is there to be found.
  auto managed_now = call("media_ffmpeg_set_path", json::Value::object());
  ASSERT_TRUE(managed_now);
  EXPECT_EQ((*managed_now)["source"], "managed");
}

// The stored path must outlive the removal, and so must the tools folder; only the ffmpeg folder
// below it goes.
TEST_F(FfmpegCommands, RemoveDeletesTheOwnCopyOnly) {
  EXPECT_EQ(call("media_ffmpeg_remove").value(), nullptr);  // nothing installed
  write_script(managed(), kVersionScript);
  ASSERT_TRUE(store->set_setting(kFfmpegPathSetting, std::string("/kept/ffmpeg")));
  EXPECT_EQ(call("media_ffmpeg_remove").value(), nullptr);
  EXPECT_FALSE(fs::exists(dir / "data" / "tools" / "ffmpeg"));
  EXPECT_TRUE(fs::exists(dir / "data" / "tools"));
  EXPECT_EQ(store->get_setting_text(kFfmpegPathSetting).value(), R"("/kept/ffmpeg")");
}

// Overlaps two installs without relying on timing: the started file tells that the first is inside
// its probe, the second is then refused, and the go file lets the first one end.
TEST_F(FfmpegCommands, SecondInstallWhileOneRunsIsBusy) {
  // The installed copy's probe waits for a go file, which holds the first install inside its blocking job.
  const fs::path started = dir / "started";
  const fs::path go = dir / "go";
  // PATH is the test's own here, so only shell built-ins and absolute paths.
  write_script(managed(), "echo up > '" + started.string() + "'\nwhile [ ! -f '" + go.string() +
                              "' ]; do /bin/sleep 0.02; done\necho 'ffmpeg version 9.0.2-test'\n");
  media->cancel->store(true);  // a cancel left from earlier is cleared by the next install
  auto first = app.call(command_table(), "media_ffmpeg_install", json::Value::object());
  // Once the script has run, the first install has already made its claim and cleared the old
  // cancel, so both can be checked without a race.
  media::testing::wait_for_file(started, std::chrono::seconds(20));
  EXPECT_FALSE(media->cancel->load());

  auto second = call("media_ffmpeg_install");
  EXPECT_EQ(code_of(second), "media.install_busy");
  if (!second) {
    EXPECT_EQ(second.error()["message"], "已有安装任务在进行");
  }
  // Has to come before the status call, whose own probe of the same script would otherwise loop
  // until the file appears.
  write_file(go, "");
  auto status_while = call("media_ffmpeg_status");  // runs the probe too; the go file is there now
  ASSERT_TRUE(status_while);

  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto done = first.get();
  ASSERT_TRUE(done) << json::dump(done.error());
  EXPECT_EQ((*done)["source"], "managed");
  // The claim is released before the command answers, so it can be checked as soon as the future
  // is ready.
  EXPECT_FALSE(media->installing.load());
  auto after = call("media_ffmpeg_status");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["installing"], false);
}

TEST_F(FfmpegCommands, CancelSetsTheSharedFlag) {
  auto answer = call("media_ffmpeg_cancel");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nullptr);
  // Checked on the test's own pointer, which shows that the command reached the shared flag. No
  // install is needed for that.
  EXPECT_TRUE(media->cancel->load());
}

TEST_F(FfmpegCommands, WithoutDataFolderTheCommandsFail) {
  // Built without a data folder, so the tools folder cannot be resolved.
  InProcessApp homeless{runtime};
  homeless.states().manage(store);
  homeless.states().manage(media);
  for (const char* command : {"media_ffmpeg_status", "media_ffmpeg_install", "media_ffmpeg_remove",
                              "media_ffmpeg_set_path"}) {
    auto answer = homeless.call(command_table(), command, json::Value::object());
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    auto got = answer.get();
    EXPECT_EQ(got ? "resolved" : got.error().value("code", "?"), "app.no_data_dir") << command;
  }
  // The install failed before its claim; had it claimed first, every later install would be
  // refused as busy.
  EXPECT_FALSE(media->installing.load());
}

TEST(InstallProgress, EventsOfTheReports) {
  struct Case {
    media::DownloadProgress progress;
    const char* payload;
  };
  // The fields are total, downloaded, source and verifying. A total of 0 counts as 1, so 10 bytes
  // give 10, capped to 1.0; an unknown total gives null; 100 of 400 from source 1 is a mirror at
  // 0.25; verifying drops the ratio even at 400 of 400.
  const Case cases[] = {
      {{0, 10, 0, false}, R"({"taskId":"ffmpeg-install","phase":"download","ratio":1.0})"},
      {{std::nullopt, 10, 0, false}, R"({"taskId":"ffmpeg-install","phase":"download","ratio":null})"},
      {{400, 100, 1, false}, R"({"taskId":"ffmpeg-install","phase":"download_mirror","ratio":0.25})"},
      {{400, 400, 1, true}, R"({"taskId":"ffmpeg-install","phase":"verify","ratio":null})"},
  };
  Runtime runtime{{.workers = 1, .blocking_threads = 1}};
  InProcessApp app{runtime};
  for (const auto& c : cases) on_install_progress(app, c.progress);
  auto events = app.events();
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "media://progress");
    EXPECT_EQ(json::dump(events[i].payload), cases[i].payload);
  }
}

}  // namespace
}  // namespace mavren::app
