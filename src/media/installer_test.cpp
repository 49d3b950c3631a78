// The ffmpeg download against loopback servers: an xz of a small stand-in "ffmpeg" script whose size and
// digest make the manifest entry.
#include "media/installer.h"

#include <lzma.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "media/media_testing.h"
#include "net/http.h"
#include "net/testing/loopback_server.h"

namespace mavren::media {
namespace {

using net::testing::LoopbackServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// Answers -version with a line that version_from_output accepts and exits 0, which is all the
// installer asks of a working executable.
const std::string kScript =
    "#!/bin/sh\nif [ \"$1\" = -version ]; then echo 'ffmpeg version 9.0.2-test Copyright'; exit 0; fi\nexit 1\n";

// Runs and exits 0, but its output lacks the expected prefix, so it fails the test run and not the
// download checks.
const std::string kNotFfmpeg = "#!/bin/sh\necho not ffmpeg\n";

std::string xz(const std::string& data) {
  // Sized for the worst case, as the one-call encoder needs the room up front; pos then gives the
  // real length to cut to.
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    throw std::runtime_error("xz encode failed");
  }
  out.resize(pos);
  return out;
}

std::string sha256_hex(const std::string& data) {
  std::array<unsigned char, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  // Shares hex_digest with the installer, so the entry gets the lower-case form that finish()
  // compares.
  return hex_digest(d);
}

// Each test gets fresh servers, a fresh tools folder and an entry describing kScript. The handlers
// run on server threads, hence the atomic counters and stop flag.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server();
    s.Get("/other", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(xz(kNotFfmpeg), "application/x-xz");
    });
    s.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_ok;
      res.set_content(packed, "application/x-xz");
    });
    s.Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
      // A chunked reply carries no Content-Length, which makes the installer fall back to the
      // entry's download_size.
      res.set_chunked_content_provider("application/x-xz", [this](std::size_t, httplib::DataSink& sink) {
        sink.write(packed.data(), packed.size());
        sink.done();
        return true;
      });
    });
    s.Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
      std::string bad = packed;
      // XOR with a non-zero value is bound to change the byte, and the length stays the same, so
      // only the decoder can notice.
      bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x55);
      res.set_content(bad, "application/x-xz");
    });
    s.Get("/short", [this](const httplib::Request&, httplib::Response& res) {
      // The Content-Length matches the shortened body, so the HTTP transfer succeeds and the
      // missing end shows up in finish().
      res.set_content(packed.substr(0, packed.size() - 12), "application/x-xz");
    });
    // Half the stream, then nothing until the client goes away.
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/x-xz", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(packed.data(), packed.size() / 2);
        // Holds the connection for up to 400 × 25 ms, or 10 s, unless the client leaves or
        // TearDown sets the stop flag. That is longer than the cancel test's limit of 5 s, so
        // waiting the server out would fail it.
        for (int i = 0; i < 400 && sink.is_writable() && !stopping.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
      });
    });
    s.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      // Points to the second server, which speaks plain http and counts its own hits.
      res.set_redirect(plain.url("/ok"));
    });
    plain.server().Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_plain;
      res.set_content(packed, "application/x-xz");
    });
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(plain.start());
    // Makes the client accept the loopback server's certificate; TearDown resets it.
    net::set_test_ca_file(server.ca_file());

    entry.platform = "linux-x86_64";
    entry.version = "9.0.2";
    entry.file = "ffmpeg.xz";
    entry.binary_size = kScript.size();
    entry.binary_sha256 = sha256_hex(kScript);
    // Differs from the real packed length, so a report shows whether its total came from the
    // header or from the entry.
    entry.download_size = 777;
  }
  void TearDown() override {
    // Releases a /slow handler that may still be looping.
    stopping = true;
    net::set_test_ca_file({});
  }

  // Turns paths into addresses on the main server, in order, so a report's source is the index
  // into paths.
  expected<InstalledFfmpeg, MediaError> install(const std::vector<std::string>& paths) {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(server.url(p));
    return install_ffmpeg(
        entry, urls, tools.path(),
        [this](const DownloadProgress& p) {
          std::lock_guard lock(mutex);
          reports.push_back(p);
          // Sets the flag from inside the progress callback, while the transfer is running.
          if (cancel_on_report) cancel->store(true);
        },
        cancel, "Mavren-Client/1.0.0");
  }

  fs::path installed() const { return tools / "ffmpeg" / "9.0.2" / "ffmpeg"; }
  fs::path temp_folder() const { return tools / "ffmpeg" / ".tmp-9.0.2"; }

  const std::string packed = xz(kScript);
  LoopbackServer server;
  LoopbackServer plain{LoopbackServer::Scheme::Http};
  TempDir tools;
  Entry entry;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool cancel_on_report = false;
  std::mutex mutex;
  std::vector<DownloadProgress> reports;
  std::atomic<int> hits_ok{0};
  std::atomic<int> hits_plain{0};
  std::atomic<bool> stopping{false};
};

TEST_F(InstallerTest, NotFoundThenMirrorInstallsWithOrigin) {
  auto got = install({"/404", "/ok"});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->path, installed());
  EXPECT_EQ(got->origin, server.url("/ok"));
  EXPECT_EQ(read_file(installed()), kScript);
  EXPECT_EQ(read_file(installed().parent_path() / "origin"), server.url("/ok"));
  EXPECT_EQ(read_origin(tools.path(), "9.0.2"), server.url("/ok"));
  struct stat st {};
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  // The exact mode is expected because the installer replaces the permissions, so the umask plays
  // no part.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(temp_folder()));

  const std::uint64_t length = packed.size();
  // The fewest a success can give: one from the head, then the final count and the verifying one
  // from finish(). The index size() - 2 below relies on it.
  ASSERT_GE(reports.size(), 3u);
  // Source 1 is the second address, and nothing has been downloaded when the head arrives.
  EXPECT_EQ(reports.front(), (DownloadProgress{length, 0, 1, false}));
  EXPECT_EQ(reports[reports.size() - 2], (DownloadProgress{length, length, 1, false}));
  EXPECT_EQ(reports.back(), (DownloadProgress{length, length, 1, true}));
  for (const auto& r : reports) EXPECT_EQ(r.source, 1u) << "the 404 attempt reported progress";
}

TEST_F(InstallerTest, AttemptOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::int64_t size_delta;  // binary_size - actual size
    // Writes the entry's digest in capitals, which must still match.
    bool upper_digest;
    std::optional<MediaErrorKind> error;
    std::string detail;
    // True once finish() gets as far as the checks. Output beyond the expected size is cut off in
    // drain and does not get there, whereas output one byte short does.
    bool verify_reported;
    // None means that no report may arrive at all, as when no address gives a 2xx reply.
    std::optional<std::uint64_t> total;  // of the first report
  };
  const std::uint64_t length = packed.size();
  const Case cases[] = {
      {"no content length", {"/chunked"}, 0, false, std::nullopt, "", true, 777},
      {"upper-case digest", {"/ok"}, 0, true, std::nullopt, "", true, length},
      {"one byte too many", {"/ok"}, -1, false, MediaErrorKind::ChecksumMismatch, "", false, length},
      {"one byte too few", {"/ok"}, +1, false, MediaErrorKind::ChecksumMismatch, "", true, length},
      {"only a 404", {"/404"}, 0, false, MediaErrorKind::Download, "服务器返回 404 Not Found", false, std::nullopt},
      {"damaged stream", {"/broken"}, 0, false, MediaErrorKind::Download, "corrupt xz stream", false, length},
      {"stream cut short", {"/short"}, 0, false, MediaErrorKind::Download, "premature eof", false, length - 12},
      {"no addresses", {}, 0, false, MediaErrorKind::Download, "没有可用的下载地址", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a row following a successful one would find a working install and return
    // before downloading.
    fs::remove_all(tools / "ffmpeg");
    reports.clear();
    // A delta of -1 wraps in unsigned arithmetic and still yields the size minus one.
    entry.binary_size = kScript.size() + c.size_delta;
    entry.binary_sha256 = sha256_hex(kScript);
    if (c.upper_digest) {
      for (char& ch : entry.binary_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    auto got = install(c.paths);
    EXPECT_FALSE(fs::exists(temp_folder()));
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(read_file(installed()), kScript);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error) << got.error().display();
      // Compares the detail text too, since several rows share the kind Download and differ just
      // in their cause.
      EXPECT_EQ(got.error().detail, c.detail);
      EXPECT_FALSE(fs::exists(installed()));
    }
    bool verified = !reports.empty() && reports.back().verifying;
    EXPECT_EQ(verified, c.verify_reported);
    if (c.total) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.front().total, c.total);
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST_F(InstallerTest, CancelDuringSlowStreamStopsAtOnce) {
  cancel_on_report = true;  // the first report (the download has started) asks to cancel
  auto started = std::chrono::steady_clock::now();
  // The second address would succeed, so an installer that treated a cancel as an ordinary failure
  // would return a result here.
  auto got = install({"/slow", "/ok"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, MediaErrorKind::Cancelled);
  // The cancel is seen either by the decoder loop on the first data or by the watcher, well before
  // the server gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(hits_ok.load(), 0) << "the next address was tried after a cancel";
  EXPECT_FALSE(fs::exists(temp_folder()));
  EXPECT_FALSE(fs::exists(installed()));
}

TEST_F(InstallerTest, RedirectToPlainHttpIsRefused) {
  auto got = install({"/to-http"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, MediaErrorKind::Download);
  // Zero hits shows that the client refused the redirect itself, as opposed to fetching the file
  // and rejecting it afterwards.
  EXPECT_EQ(hits_plain.load(), 0);
}

TEST_F(InstallerTest, WorkingInstallIsKeptAndBrokenOneReplaced) {
  // The printed version differs from the folder's 9.0.2 and the install is still kept: any
  // accepted version line will do.
  write_script(installed(), "echo 'ffmpeg version 8.0 old'\n");
  write_file(installed().parent_path() / "origin", "  https://earlier.example/ffmpeg.xz\n");
  auto kept = install({"/ok"});
  ASSERT_TRUE(kept);
  // The file was written with spaces and a newline around the address, so this also checks the
  // trimming.
  EXPECT_EQ(kept->origin, "https://earlier.example/ffmpeg.xz");
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(hits_ok.load(), 0);

  // A non-zero exit makes the installed file count as broken, so the next call downloads again.
  write_script(installed(), "exit 3\n");
  // A temporary folder left by a killed run is cleared first.
  write_file(temp_folder() / "junk", "x");
  auto replaced = install({"/ok"});
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(read_file(installed()), kScript);
  EXPECT_EQ(hits_ok.load(), 1);
  EXPECT_FALSE(fs::exists(temp_folder()));
}

TEST_F(InstallerTest, DownloadThatDoesNotRunLeavesThePreviousInstall) {
  write_script(installed(), "exit 3\n");
  const std::string before = read_file(installed());
  // Size and digest are made to fit the wrong program, so the download passes the checks and only
  // the test run can reject it.
  entry.binary_size = kNotFfmpeg.size();
  entry.binary_sha256 = sha256_hex(kNotFfmpeg);
  auto got = install({"/other", "/ok"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, MediaErrorKind::Install);
  EXPECT_EQ(got.error().detail, "下载的 ffmpeg 无法运行");
  // A failed test run ends the install, so the good second address must stay unused.
  EXPECT_EQ(hits_ok.load(), 0);
  EXPECT_EQ(read_file(installed()), before);
  EXPECT_FALSE(fs::exists(temp_folder()));
}

TEST(ReadOrigin, BlankOrMissingIsNothing) {
  TempDir tools;
  EXPECT_EQ(read_origin(tools.path(), "1"), std::nullopt);
  write_file(tools / "ffmpeg" / "1" / "origin", " \n\t ");
  EXPECT_EQ(read_origin(tools.path(), "1"), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, so this reaches the encoding check and not the blank one.
  write_file(tools / "ffmpeg" / "1" / "origin", "\xff\xfe");
  EXPECT_EQ(read_origin(tools.path(), "1"), std::nullopt);
}

}  // namespace
}  // namespace mavren::media
