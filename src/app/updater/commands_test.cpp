// The self-update commands through the command table, against a loopback HTTPS server and packages signed with
// the minisign program.
#include "app/updater/commands.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/recording/start.h"
#include "app/recording/stop.h"
#include "app/testing.h"
#include "net/testing/loopback_server.h"
#include "update/testing/signing.h"

namespace mavren::app {
namespace {

namespace fs = std::filesystem;
using update::testing::base64;
using update::testing::read_file;
using update::testing::write_file;

// Each case's list serves twice: as the exact result expected of update_endpoints and, when empty,
// as a reason for updater_configured to be false. The last case pairs a good address with a blank
// key, so the key is tested on its own.
TEST(UpdaterConfigured, NeedsAKeyAndAnHttpsEndpoint) {
  struct Case {
    std::string key;
    std::string endpoints;
    std::vector<std::string> list;
  };
  // In the second case the text splits into five pieces: the blank one is skipped, the http
  // address and the bare word are dropped, and two https addresses stay in order, trimmed.
  const std::vector<Case> cases = {
      {"KEY", "https://u.example/client/release/latest.json", {"https://u.example/client/release/latest.json"}},
      {"KEY", " , https://a.example/x ,http://b.example/y, nonsense,\thttps://c.example/z ",
       {"https://a.example/x", "https://c.example/z"}},
      {"KEY", "http://u.example/latest.json", {}},
      {"KEY", "", {}},
      {" \t\u3000", "https://u.example/latest.json", {"https://u.example/latest.json"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_endpoints(c.endpoints), c.list) << c.endpoints;
    UpdaterSettings settings{c.key, c.endpoints, "1.0.0", {}, 1, {}};
    // The search is by bytes: U+3000 is E3 80 80 in UTF-8, so those bytes join space and tab in
    // the blank set. A key made only of them gives npos.
    const bool blank_key = c.key.find_first_not_of(" \t\xe3\x80\x80") == std::string::npos;
    EXPECT_EQ(updater_configured(settings), !blank_key && !c.list.empty()) << c.key << " " << c.endpoints;
  }
}

class UpdaterCommandsTest : public testing::RecordingFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(update::testing::make_key(keys_, "a"));
    // The literal is split because a hex escape takes every hex digit that follows, and E is one.
    // The package is 4 + 300000 = 300004 bytes, below the 1 << 20 (1048576) limit in the settings.
    package_ = std::string("\x7f" "ELF", 4) + std::string(300000, 'q');
    signature_ = update::testing::sign(keys_, package_, "a");
    ASSERT_FALSE(signature_.empty());
    // The path is looked up in routes_ at request time, so route() can change an answer while the
    // server runs; a path without a route gets 404.
    server_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/pkg-while-recording") {
        // A recording starts while the package is on its way.
        std::lock_guard lock(mutex_);
        // This runs before the response body is set, so the recording has started before the
        // client can hold the whole package. A failed start leaves the string empty, which the
        // test checks.
        started_during_download_ = start_recording(app_, audio::StartArgs{}).value_or("");
      }
      std::lock_guard lock(mutex_);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    ASSERT_TRUE(server_.start());
    route("/pkg", 200, package_);
    route("/pkg-while-recording", 200, package_);
    installed_ = dir_.path() / "bin" / "mavren";
    fs::create_directories(installed_.parent_path());
    write_file(installed_, "old program");
    use(UpdaterSettings{base64(read_file(keys_ / "a.pub")), server_.url("/latest.json"), "1.2.0", installed_,
                        1 << 20, server_.ca_file()});
  }

  // Later calls overwrite the settings inside the managed object, so the commands see them without
  // a second registration. No lock guards settings: call this only between commands.
  void use(UpdaterSettings settings) {
    if (!updater_) {
      updater_ = std::make_shared<UpdaterState>(settings);
      app_.states().manage(updater_);
    }
    updater_->settings = std::move(settings);
  }
  void route(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[path] = {status, std::move(body)};
  }
  // signature_ belongs to package_, so a path that serves other bytes makes an offer whose
  // signature does not match.
  void offer(const std::string& version, const std::string& package_path = "/pkg") {
    json::Value m = json::object({{"version", version},
                                  {"pub_date", "2025-03-07T09:05:00Z"},
                                  {"url", server_.url(package_path)},
                                  {"signature", signature_}});
    route("/latest.json", 200, json::dump(m));
  }
  static std::string code(const Settlement& s) {
    return !s && s.error().is_object() ? s.error()["code"].get<std::string>() : "(none)";
  }

  fs::path keys_ = dir_.path();
  net::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::string started_during_download_;
  std::string package_;
  std::string signature_;
  fs::path installed_;
  std::shared_ptr<UpdaterState> updater_;
};

TEST_F(UpdaterCommandsTest, StatusAndUnconfiguredCheck) {
  auto status = call("updater_status", json::object({}));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::dump(*status), R"({"configured":true,"currentVersion":"1.2.0"})");

  use(UpdaterSettings{"  ", server_.url("/latest.json"), "1.2.0", installed_, 1 << 20, server_.ca_file()});
  // With a newer release on offer, the refusal can only come from the blank key, not from a lack
  // of updates.
  offer("1.3.0");
  EXPECT_EQ(json::dump(*call("updater_status", json::object({}))), R"({"configured":false,"currentVersion":"1.2.0"})");
  auto check = call("updater_check", json::object({}));
  ASSERT_FALSE(check);
  EXPECT_EQ(json::dump(check.error()), R"({"code":"updater.not_configured","message":"未配置更新源"})");
}

TEST_F(UpdaterCommandsTest, CheckThenInstallReplacesTheProgramWithProgressAndReady) {
  offer("1.3.0");
  auto found = call("updater_check", json::object({}));
  ASSERT_TRUE(found) << json::dump(found.error());
  // The manifest has no notes, hence the null. Its date is rewritten from the T and Z form, and
  // the hour loses its leading zero: 09:05 becomes 9:05.
  EXPECT_EQ(json::dump(*found), R"({"version":"1.3.0","notes":null,"date":"2025-03-07 9:05:00.0 +00:00:00"})");

  auto installed = call("updater_install", json::object({}));
  ASSERT_TRUE(installed) << json::dump(installed.error());
  EXPECT_TRUE(installed->is_null());
  EXPECT_EQ(read_file(installed_), package_);

  auto progress = events("updater://progress");
  ASSERT_FALSE(progress.empty());
  // Starting at 0 with a strict comparison means each event must report more bytes than the one
  // before, and the first at least one. The last must reach the full 300004.
  std::uint64_t previous = 0;
  for (const auto& p : progress) {
    EXPECT_GT(p["done"].get<std::uint64_t>(), previous);
    previous = p["done"].get<std::uint64_t>();
    EXPECT_EQ(p["total"], package_.size());
  }
  EXPECT_EQ(previous, package_.size());
  ASSERT_EQ(events("updater://ready").size(), 1u);
  EXPECT_TRUE(events("updater://ready")[0].is_null());

  // The install took the update: another needs a new check.
  EXPECT_EQ(code(call("updater_install", json::object({}))), "updater.nothing_pending");
}

TEST_F(UpdaterCommandsTest, PendingUpdateFollowsChecksAndInstalls) {
  // A failed check keeps the held update; a check finding nothing clears it.
  offer("1.3.0");
  ASSERT_TRUE(call("updater_check", json::object({})));
  route("/latest.json", 500, "");
  auto failed = call("updater_check", json::object({}));
  EXPECT_EQ(code(failed), "updater.check");
  EXPECT_EQ(failed.error()["message"], "Could not fetch a valid release JSON from the remote");
  {
    // The lock ends with this block, because the commands below need the same mutex to replace or
    // take the update.
    std::lock_guard lock(updater_->mutex);
    ASSERT_TRUE(updater_->pending_update);
    EXPECT_EQ(updater_->pending_update->version.to_string(), "1.3.0");
  }
  offer("1.1.0");  // older, even though signed
  auto nothing = call("updater_check", json::object({}));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->is_null());
  EXPECT_EQ(code(call("updater_install", json::object({}))), "updater.nothing_pending");

  // A failed install loses the update.
  route("/tampered", 200, package_.substr(0, package_.size() - 1) + "x");
  offer("1.3.0", "/tampered");
  // The served package has the right length but a different last byte. The check still succeeds,
  // so the mismatch shows up only at the install.
  ASSERT_TRUE(call("updater_check", json::object({})));
  auto bad = call("updater_install", json::object({}));
  EXPECT_EQ(code(bad), "updater.install");
  EXPECT_EQ(bad.error()["message"], "The signature verification failed");
  EXPECT_EQ(read_file(installed_), "old program");
  EXPECT_TRUE(events("updater://ready").empty());
  EXPECT_EQ(code(call("updater_install", json::object({}))), "updater.nothing_pending");
}

TEST_F(UpdaterCommandsTest, NoInstallWhileRecording) {
  offer("1.3.0");
  ASSERT_TRUE(call("updater_check", json::object({})));
  auto id = start_recording(app_, audio::StartArgs{});
  ASSERT_TRUE(id);
  auto refused = call("updater_install", json::object({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(json::dump(refused.error()), R"({"code":"updater.recording_in_progress","message":"录音中不能安装更新"})");
  // No progress event means the refusal came before any package bytes were reported.
  EXPECT_TRUE(events("updater://progress").empty());
  ASSERT_TRUE(stop_recording(app_, *id));

  // Still held: once the recording is over it installs.
  ASSERT_TRUE(call("updater_install", json::object({})));
  EXPECT_EQ(read_file(installed_), package_);
}

TEST_F(UpdaterCommandsTest, ARecordingStartedDuringTheDownloadStopsTheReplacement) {
  offer("1.3.0", "/pkg-while-recording");
  ASSERT_TRUE(call("updater_check", json::object({})));
  // No recording runs when this call begins, so the refusal shows that the state is looked at
  // again after the download has started and before the program is replaced.
  auto refused = call("updater_install", json::object({}));
  EXPECT_EQ(code(refused), "updater.recording_in_progress");
  EXPECT_EQ(read_file(installed_), "old program");
  EXPECT_TRUE(events("updater://ready").empty());
  // The server's handler wrote this string under the same mutex. A non-empty id proves that the
  // recording really started.
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(started_during_download_.empty());
  EXPECT_TRUE(stop_recording(app_, started_during_download_));
}

}  // namespace
}  // namespace mavren::app
