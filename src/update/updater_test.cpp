// The updater against a loopback HTTPS server, with packages signed by the minisign program at test time.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/json.h"
#include "net/testing/loopback_server.h"
#include "update/testing/signing.h"

namespace mavren::update {
namespace {

namespace fs = std::filesystem;

using testing::base64;
using testing::read_file;
using testing::write_file;

// Each test gets its own directory, two keys and an HTTPS server that answers from `routes_`. The
// handler looks a path up at request time, so tests can change routes while the server runs, and
// `mutex_` guards the map between the handler and route().
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel apart.
    dir_ = fs::temp_directory_path() / ("mavren-update-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "install");
    // Key "a" is the one the updater is configured with. Key "b" signs packages that must be
    // refused.
    make_key("a");
    make_key("b");
    server_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = routes_.find(req.path);
      // Paths without a route answer 404, so a case can list an endpoint that it never sets up.
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      if (!it->second.second.empty()) res.set_content(it->second.second, "application/octet-stream");
      seen_user_agent_ = req.get_header_value("User-Agent");
    });
    ASSERT_TRUE(server_.start());
    installed_ = dir_ / "install" / "mavren";
    write_file(installed_, "old program");
    // Mode 0750 differs both from the 0755 fallback and from the 0600 of a fresh temporary file,
    // so the install test can tell that the mode was copied.
    fs::permissions(installed_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void make_key(const std::string& name) { ASSERT_TRUE(testing::make_key(dir_, name)) << "minisign -G"; }
  // The .minisig text of `bytes` signed with key `name`.
  std::string sign(const std::string& bytes, const std::string& name) {
    std::string signature = testing::sign(dir_, bytes, name);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_FALSE(signature.empty()) << "minisign -S";
    return signature;
  }
  void route(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    routes_[path] = {status, std::move(body)};
  }
  // The default target is the name built from kOs and kArch. Passing another one gives a manifest
  // without an entry for this build.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& target = "linux-x86_64") {
    json::Value m = json::object({{"version", version},
                                  {"notes", "fixes"},
                                  {"pub_date", "2025-03-07T14:30:15.25+08:00"},
                                  {"platforms", json::object({{target, json::object({{"url", url},
                                                                                     {"signature", signature}})}})}});
    return json::dump(m);
  }
  // `cap` limits the package, not the manifest. The running version 1.2.0 is what the versions in
  // the test cases are measured against. Errors from endpoints() and build() come back the same
  // way, so a test can expect either.
  expected<Updater, std::string> updater(std::vector<std::string> endpoints, std::uint64_t cap = 1 << 20) {
    UpdaterConfig config;
    config.public_key = base64(read_file(dir_ / "a.pub"));  // the configured form: the key file in base64
    config.current_version = "1.2.0";
    config.max_package_bytes = cap;
    config.client.ca_file = server_.ca_file();
    UpdaterBuilder builder(std::move(config));
    EXPECT_TRUE(builder.header("User-Agent", "Mavren-Updater/1.2.0 Mavren-Client/1.2.0"));
    if (auto set = builder.endpoints(std::move(endpoints)); !set) return unexpected(set.error());
    return builder.build();
  }
  // directory_iterator also lists dot files, so a forgotten ".mavren.update-" file would show up
  // here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "install")) names.push_back(e.path().filename().string());
    return names;
  }

  // The ELF magic followed by filler, 200004 bytes in all. That is below the default cap of
  // 1048576 and above the 100000 used in the size case.
  const std::string package_ = std::string("\x7f" "ELF", 4) + std::string(200000, 'p');
  fs::path dir_;
  fs::path installed_;
  net::testing::LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::string seen_user_agent_;
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersionAndReadsTheManifest) {
  const std::string sig = sign(package_, "a");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::pair<int, std::string>>> routes;  // path → status, body
    std::vector<std::string> endpoints;
    std::optional<std::string> offered;  // version, or none
    std::string error;                   // non-empty: the check fails with a text containing it
  };
  const std::string url = server_.url("/pkg");
  // By semantic version order 1.3.0-rc.1 is newer than 1.2.0, while 1.2.0-rc.9 is older than it.
  // In "no content" the second endpoint has no route, so going on past the 204 would end in an
  // error instead of an empty result.
  const std::vector<Case> cases = {
      {"newer", {{"/m", {200, manifest("1.3.0-rc.1", url, sig)}}}, {"/m"}, "1.3.0-rc.1", ""},
      {"same version", {{"/m", {200, manifest("1.2.0", url, sig)}}}, {"/m"}, std::nullopt, ""},
      {"older, signed", {{"/m", {200, manifest("1.1.9", url, sig)}}}, {"/m"}, std::nullopt, ""},
      {"pre-release of the running", {{"/m", {200, manifest("1.2.0-rc.9", url, sig)}}}, {"/m"}, std::nullopt, ""},
      {"no content", {{"/m", {204, ""}}}, {"/m", "/n"}, std::nullopt, ""},
      {"first fails, second decides",
       {{"/m", {500, "x"}}, {"/n", {200, manifest("2.0.0", url, sig)}}}, {"/m", "/n"}, "2.0.0", ""},
      {"not a manifest, then one", {{"/m", {200, "{\"nope\":1}"}}, {"/n", {200, manifest("2.0.0", url, sig)}}},
       {"/m", "/n"}, "2.0.0", ""},
      {"placeholders", {{"/linux/x86_64/1.2.0", {200, manifest("1.2.1", url, sig)}}},
       {"/{{target}}/%7B%7Barch%7D%7D/{{current_version}}"}, "1.2.1", ""},
      {"no entry for the target", {{"/m", {200, manifest("2.0.0", url, sig, "windows-x86_64")}}}, {"/m"},
       std::nullopt, "\"linux-x86_64\""},
      {"only bad answers", {{"/m", {500, ""}}, {"/n", {404, ""}}}, {"/m", "/n"}, std::nullopt,
       "Could not fetch a valid release JSON from the remote"},
      {"unreadable manifest remembered", {{"/m", {200, "[1,2"}}}, {"/m"}, std::nullopt, "not an object"},
  };
  for (const auto& c : cases) {
    // Routes of the previous case must not answer for this one.
    routes_.clear();
    for (const auto& [path, reply] : c.routes) route(path, reply.first, reply.second);
    std::vector<std::string> endpoints;
    for (const auto& e : c.endpoints) endpoints.push_back(server_.url(e));
    // A new updater for each case, because the endpoints are fixed when it is built.
    auto up = updater(endpoints);
    ASSERT_TRUE(up) << c.name << ": " << up.error();
    auto found = up->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_NE(found.error().find(c.error), std::string::npos) << c.name << ": " << found.error();
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.offered.has_value()) << c.name;
    if (c.offered) {
      EXPECT_EQ((*found)->version.to_string(), *c.offered) << c.name;
      EXPECT_EQ((*found)->notes.value_or(""), "fixes");
      // The manifest's "T14:30:15.25+08:00" in the form format_date_text() gives it, with the
      // offset kept and not converted to UTC.
      EXPECT_EQ((*found)->date.value_or(""), "2025-03-07 14:30:15.25 +08:00:00");
      EXPECT_EQ((*found)->url, url);
      EXPECT_EQ(seen_user_agent_, "Mavren-Updater/1.2.0 Mavren-Client/1.2.0");
    }
  }
}

TEST_F(UpdaterTest, BuilderRefusesWhatCannotWork) {
  // Both refusals come from endpoints(): first the empty list, then the plain http address.
  EXPECT_FALSE(updater({}));
  EXPECT_FALSE(updater({"http://127.0.0.1/m"}));
  UpdaterConfig config;
  config.public_key = "not a key";
  config.current_version = "1.0.0";
  UpdaterBuilder builder(config);
  EXPECT_FALSE(builder.header("Bad Name", "v"));
  // The line break would end the header and start another one in the request.
  EXPECT_FALSE(builder.header("X", "a\r\nInjected: 1"));
  ASSERT_TRUE(builder.endpoints({server_.url("/m")}));
  // The version is valid and the endpoint was accepted, so it is the key, which build() parses
  // first, that makes this fail.
  EXPECT_FALSE(builder.build());
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedProgramAndLeavesNothingBehindOtherwise) {
  const std::string good_sig = sign(package_, "a");
  std::string tampered = package_;
  // Flips one bit well past the magic. Length and format stay the same, so only the signature can
  // show the change.
  tampered[1000] ^= 0x01;
  std::string comment_altered = good_sig;
  // Changes the first digit of the time in the trusted comment, which minisign signs separately
  // from the file. It relies on Unix time in seconds starting with 1, which holds until 2033.
  comment_altered.replace(comment_altered.find("timestamp:1"), 11, "timestamp:2");
  // Signed with the right key in its case, so it passes verification and fails only at the ELF
  // check.
  const std::string not_elf = std::string(5000, 'z');
  route("/pkg", 200, package_);
  route("/tampered", 200, tampered);
  route("/not-elf", 200, not_elf);
  route("/gone", 404, "");

  struct Case {
    std::string name;
    std::string path;
    std::string signature;
    std::uint64_t cap;
    bool refuse_before_replace;
    std::string error;  // empty: installed
  };
  // The expected errors follow the order of the steps: status and size stop the transfer, then
  // come the signature, the format and the hook before the replacement. The last case wraps the
  // signature in base64, which parse_signature() also accepts.
  const std::vector<Case> cases = {
      {"wrong key", "/pkg", sign(package_, "b"), 1 << 20, false, std::string(kOtherKey)},
      {"one byte tampered", "/tampered", good_sig, 1 << 20, false, std::string(kSignatureMismatch)},
      {"trusted comment altered", "/pkg", comment_altered, 1 << 20, false, std::string(kSignatureMismatch)},
      {"signed but not a program", "/not-elf", sign(not_elf, "a"), 1 << 20, false, "invalid updater binary format"},
      {"missing package", "/gone", good_sig, 1 << 20, false, "`Download request failed with status: 404 Not Found`"},
      {"over the size cap", "/pkg", good_sig, 100000, false, "the package is larger than 100000 bytes"},
      {"refused right before replacing", "/pkg", good_sig, 1 << 20, true, "recording"},
      {"good, signature in base64", "/pkg", base64(good_sig), 1 << 20, false, ""},
  };
  for (const auto& c : cases) {
    // Every round starts from the old content, so a failing case can show that the program was
    // left untouched.
    write_file(installed_, "old program");
    // Version 1.3.0 is newer than the running 1.2.0, so check() makes an offer in every case and
    // the outcome depends on the download alone.
    route("/m", 200, manifest("1.3.0", server_.url(c.path), c.signature));
    auto up = updater({server_.url("/m")}, c.cap);
    ASSERT_TRUE(up) << c.name;
    auto found = up->check();
    ASSERT_TRUE(found && *found) << c.name;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    auto installed = up->download_and_install(
        **found, installed_,
        [&](std::size_t n, std::optional<std::uint64_t> t) {
          // The pieces have to add up to the package size, while `total` keeps the announced
          // length that came with the last piece.
          done += n;
          total = t;
        },
        [&]() -> expected<void, std::string> {
          if (c.refuse_before_replace) return unexpected(std::string("recording"));
          return {};
        });
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << c.name << ": " << installed.error();
      EXPECT_EQ(read_file(installed_), package_) << c.name;
      EXPECT_EQ(done, package_.size());
      EXPECT_EQ(total, package_.size());
      EXPECT_EQ(fs::status(installed_).permissions() & fs::perms::all,
                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    } else {
      ASSERT_FALSE(installed) << c.name;
      // Position 0 means the message begins with the expected text, which is stricter than
      // containing it.
      EXPECT_EQ(installed.error().find(c.error), 0u) << c.name << ": " << installed.error();
      EXPECT_EQ(read_file(installed_), "old program") << c.name;
    }
    // Holds after success and failure alike: the temporary file has either been renamed to
    // "mavren" or removed by its destructor.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"mavren"}) << c.name;
  }
}

}  // namespace
}  // namespace mavren::update
