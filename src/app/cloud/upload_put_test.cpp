/*
 * Runs whole uploads through upload_put_with against an HTTPS server on the loopback address and
 * compares what the server received, which progress events came out and what the caller got back.
 * The fixture lays out a temporary recordings folder, and its server stores the PUTs it gets and
 * picks its reply by path. put() runs an upload to its end, while start_task leaves one running so
 * that a gate can hold it open for the cancellation tests. Server handlers and progress callbacks
 * write the shared lists under one mutex. The last test needs no server and reads PutRequest from
 * JSON text.
 */
#include "app/cloud/upload_put.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/cloud/cloud_test_support.h"
#include "common/version.h"
#include "net/testing/loopback_server.h"

namespace mavren::app {
namespace {

using cloud_testing::Gate;
using cloud_testing::TempDir;
using cloud_testing::run_task;
using cloud_testing::start_task;
namespace fs = std::filesystem;

// A monotonic clock that moves 300 ms at every reading, so every chunk is due for a progress event.
class SteppingClock final : public Clock {
 public:
  // Adds the step before returning, so two successive readings lie 300 ms apart, more than the 200
  // ms between progress events. The method is const in Clock, hence the mutable members.
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::milliseconds(300);
    return now_;
  }
  std::chrono::system_clock::time_point wall() const override { return {}; }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point now_;
};

// One PUT as the server saw it, stored once the handler has finished reading the body.
struct Received {
  std::string body;
  httplib::Headers headers;
};

class UploadPutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordings = temp.path() / "recordings";
    fs::create_directories(recordings / "rec-1");
    fs::create_directories(temp.path() / "recordings2");
    content.resize(3 * 1024 * 1024);
    // Byte i is (i * 7919) % 251, so the file starts 0, 138, 25. The pattern repeats every 251
    // bytes, which does not divide the 256 KiB chunk, so a chunk sent twice or out of place
    // changes the body.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
    write(recordings / "rec-1" / "mic.wav", content);
    // The folder name begins with "recordings", so a plain text prefix comparison would take this
    // file for one inside the folder.
    write(temp.path() / "recordings2" / "other.wav", "outside");
    write(temp.path() / "outside.wav", "outside");
    // The two links lie in the folder but lead to opposite sides of its border, so the outcome
    // depends on the resolved target and not on the link's own place.
    fs::create_symlink(temp.path() / "outside.wav", recordings / "link-out.wav");
    fs::create_symlink(recordings / "rec-1" / "mic.wav", recordings / "link-in.wav");

    server.server().Put("/(.*)", [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
      Received got;
      got.headers = req.headers;
      // Waits before reading the body, so a /slow transfer stays unfinished until the gate opens.
      if (req.path == "/slow") gate.wait();
      reader([&](const char* data, size_t n) {
        got.body.append(data, n);
        return true;
      });
      {
        // Stored before the handler returns, and so before the reply goes out: a test that has its
        // result will find the request in the list.
        std::lock_guard lock(mutex);
        received.push_back(std::move(got));
      }
      script(req, res);
    });
    ASSERT_TRUE(server.start());
    // The CA file belongs to this server; TearDown replaces the setting after stopping it.
    net::set_test_ca_file(server.ca_file());

    env.runtime = &runtime;
    env.recordings_dir = [this]() -> expected<fs::path, CommandError> { return recordings; };
    // Takes the mutex because the transfer runs on a thread of `state`, not on the test's own.
    env.emit_progress = [this](const json::Value& p) {
      std::lock_guard lock(mutex);
      progress.push_back(p);
    };
    env.user_agent = &build_user_agent;
    env.clock = &still;
  }
  void TearDown() override {
    // The gate opens first, so that no handler is still parked in gate.wait() when the server is
    // told to stop.
    gate.release();
    server.stop();
    net::set_test_ca_file({});
  }

  static void write(const fs::path& path, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // write() returns.
    std::ofstream(path, std::ios::binary) << data;
  }

  // The replies the server gives, by path.
  static void script(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (path == "/moved") {
      // Status 307 obliges the client to repeat the same method and body at the new address.
      res.set_redirect(req.get_param_value("to"), 307);
    } else if (path == "/no-etag") {
      res.status = 200;
    } else if (path == "/bad-etag") {
      res.status = 200;
      // The two bytes of the accented letter lie outside 0x20..0x7E, so the upload succeeds but
      // yields no ETag.
      res.set_header("ETag", "\"caf\xc3\xa9\"");
    } else if (path == "/forbidden") {
      res.status = 403;
      std::string body;
      // 400 characters make 1200 bytes, which tells a cut after 300 characters (900 bytes) from
      // one after 300 bytes.
      for (int i = 0; i < 400; ++i) body += "\xe6\x8b\x92";  // 拒, three bytes each
      res.set_content(body, "text/plain");
    } else if (path == "/error-empty") {
      res.status = 500;
    } else if (path == "/odd-status") {
      res.status = 599;
      // 0xFF can't occur in UTF-8, so the message must show U+FFFD in its place.
      res.set_content("bad\xff", "text/plain");
    } else {
      res.status = 200;
      res.set_header("ETag", "\"d41d8cd98f00b204e9800998ecf8427e\"");
    }
  }

  PutRequest request(std::string path_on_server, fs::path file, std::uint64_t offset, std::uint64_t length) {
    PutRequest r;
    r.task_id = "task-1";
    // The signature in the query gives tests a marker to look for in error messages. As a query is
    // already present, further parameters are appended with "&".
    r.url = server.url(path_on_server + "?X-Amz-Signature=sig-secret");
    r.path = file.string();
    r.offset = offset;
    r.length = length;
    return r;
  }

  // `env` is copied for each call, so a test that changes env.clock affects the next put() only.
  expected<PutResult, CommandError> put(PutRequest r) { return run_task(runtime, upload_put_with(state, std::move(r), env)); }

  std::size_t requests() {
    std::lock_guard lock(mutex);
    return received.size();
  }

  TempDir temp;
  fs::path recordings;
  std::string content;
  Runtime runtime;
  net::testing::LoopbackServer server;
  Gate gate;
  std::mutex mutex;  // guards received and progress
  std::vector<Received> received;
  std::vector<json::Value> progress;
  // No test moves this clock, so uploads that use it see no time pass.
  ManualClock still;
  UploadPutState state;
  UploadEnv env;
};

// Each row must fail with its own code, and after the whole table the server must have seen no
// request.
TEST_F(UploadPutTest, ChecksRefuseBadRequestsBeforeAnythingIsSent) {
  const fs::path mic = recordings / "rec-1" / "mic.wav";
  const std::uint64_t size = content.size();
  struct Case {
    const char* what;
    std::string url;  // empty: the server's
    std::string path;
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* code;
  };
  // Some rows fix subtle points. A bad address together with a bad path reports the address. 0x400
  // equals 1024, so it is the notation that is refused. UINT64_MAX - 5 plus 10 wraps round to 4,
  // which would pass a plain comparison of offset + length with the file size.
  const Case cases[] = {
      {"plain http", "http://127.0.0.1/x", mic, 0, 10, {}, "upload.bad_url"},
      {"scheme in capitals", "HTTPS://127.0.0.1/x", mic, 0, 10, {}, "upload.bad_url"},
      {"too short", "https:/", mic, 0, 10, {}, "upload.bad_url"},
      {"bad address before bad path", "ftp://x", "/etc/passwd", 0, 10, {}, "upload.bad_url"},
      {"length with a fraction", "", mic, 0, 1024, {{"Content-Length", "1024.0"}}, "upload.length_mismatch"},
      {"negative length", "", mic, 0, 1024, {{"content-length", "-1024"}}, "upload.length_mismatch"},
      {"hexadecimal length", "", mic, 0, 1024, {{"CONTENT-LENGTH", "0x400"}}, "upload.length_mismatch"},
      {"another length", "", mic, 0, 1024, {{"Content-Length", "1023"}}, "upload.length_mismatch"},
      {"sibling folder", "", (temp.path() / "recordings2" / "other.wav").string(), 0, 1, {}, "upload.bad_path"},
      {"dot-dot out", "", (recordings / ".." / "outside.wav").string(), 0, 1, {}, "upload.bad_path"},
      {"link out", "", (recordings / "link-out.wav").string(), 0, 1, {}, "upload.bad_path"},
      {"the folder itself", "", recordings.string(), 0, 1, {}, "upload.bad_path"},
      {"a sub-folder", "", (recordings / "rec-1").string(), 0, 1, {}, "upload.bad_path"},
      {"missing file", "", (recordings / "rec-1" / "none.wav").string(), 0, 1, {}, "upload.bad_path"},
      {"length 0", "", mic, 0, 0, {}, "upload.bad_range"},
      {"one byte past the end", "", mic, 0, size + 1, {}, "upload.bad_range"},
      {"overflowing range", "", mic, UINT64_MAX - 5, 10, {}, "upload.bad_range"},
      {"CR LF in a header value", "", mic, 0, 10, {{"x-amz-acl", "private\r\nX-Evil: 1"}}, "upload.network"},
      {"NUL in a header value", "", mic, 0, 10, {{"x-amz-acl", std::string("a\0b", 3)}}, "upload.network"},
      {"blank in a header name", "", mic, 0, 10, {{"x amz", "1"}}, "upload.network"},
  };
  for (const auto& c : cases) {
    PutRequest r = request("/ok", c.path, c.offset, c.length);
    if (!c.url.empty()) r.url = c.url;
    r.headers = c.headers;
    auto result = put(r);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().code, c.code) << c.what << ": " << result.error().message;
    EXPECT_EQ(result.error().message.find("sig-secret"), std::string::npos) << c.what;
  }
  EXPECT_EQ(requests(), 0u);
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(state.running.empty());
}

TEST_F(UploadPutTest, PathsThatEndInsideTheFolderPass) {
  for (const fs::path& path : {recordings / "rec-1" / "mic.wav", recordings / "link-in.wav",
                               recordings / "rec-1" / ".." / "rec-1" / "mic.wav"}) {
    auto result = put(request("/ok", path, 0, 16));
    ASSERT_TRUE(result) << path << ": " << result.error().code << " " << result.error().message;
  }
  // One request per path: the direct one, the link and the dot-dot form all lead to the same file.
  EXPECT_EQ(requests(), 3u);
}

TEST_F(UploadPutTest, SendsExactlyTheRangeWithTheHeadersOfThePage) {
  // The range starts off any chunk border and stops before the end of the file. Its 614400 bytes
  // need at least three chunks: 262144, 262144 and 90112.
  const std::uint64_t offset = 1000, length = 600 * 1024;
  PutRequest r = request("/ok", recordings / "rec-1" / "mic.wav", offset, length);
  r.headers = {{"Content-Type", "audio/wav"},
               {"User-Agent", "PageAgent/3"},
               {"content-length", " +" + std::to_string(length) + " "},
               {"x-amz-meta-id", "abc"}};
  auto result = put(r);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->etag, "\"d41d8cd98f00b204e9800998ecf8427e\"");

  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 1u);
  const auto& got = received[0];
  // Compared inside EXPECT_TRUE so that a failure doesn't print 600 KiB of binary data.
  EXPECT_TRUE(got.body == content.substr(offset, length)) << "body differs";
  // The page's " +614400 " is accepted as equal to the length, yet the server must get a single
  // header with plain digits.
  EXPECT_EQ(got.headers.count("Content-Length"), 1u);
  EXPECT_EQ(got.headers.find("Content-Length")->second, std::to_string(length));
  // An Expect: 100-continue header would have the client wait for an interim reply before it sends
  // the body.
  EXPECT_EQ(got.headers.count("Expect"), 0u);
  EXPECT_EQ(got.headers.find("User-Agent")->second, "PageAgent/3 " + product_token());
  EXPECT_EQ(got.headers.find("Content-Type")->second, "audio/wav");
  EXPECT_EQ(got.headers.find("x-amz-meta-id")->second, "abc");
  EXPECT_TRUE(state.running.empty());
}

TEST_F(UploadPutTest, ProgressComesPerChunkAtMostEvery200msAndEndsAtTheLength) {
  const std::uint64_t length = 600 * 1024;
  SteppingClock stepping;
  struct Case {
    const char* what;
    const Clock* clock;
  };
  for (const Case& c : {Case{"clock standing still", &still}, Case{"300 ms per chunk", &stepping}}) {
    {
      // The lock ends with this block because emit_progress takes the same mutex during put();
      // holding it across the upload would deadlock.
      std::lock_guard lock(mutex);
      progress.clear();
    }
    env.clock = c.clock;
    ASSERT_TRUE(put(request("/ok", recordings / "rec-1" / "mic.wav", 0, length))) << c.what;
    std::lock_guard lock(mutex);
    ASSERT_GE(progress.size(), 2u) << c.what;
    std::uint64_t last = 0;
    for (const auto& p : progress) {
      EXPECT_EQ(p["taskId"], "task-1");
      std::uint64_t sent = p["sent"].get<std::uint64_t>();
      // Holds only when each chunk reports. With the still clock the second event jumps from the
      // first chunk to the end, for instance from 262144 to 614400.
      if (c.clock == &stepping) {
        EXPECT_LE(sent - last, kUploadChunkBytes) << c.what;
      }
      // Strict growth also rules out an event with 0 bytes and a repeated final one.
      EXPECT_GT(sent, last) << c.what;
      last = sent;
    }
    EXPECT_EQ(last, length) << c.what;
    if (c.clock == &still) {
      EXPECT_EQ(progress.size(), 2u) << c.what << ": the first chunk and the final one";
    } else {
      EXPECT_GE(progress.size(), 3u) << c.what;
    }
  }
}

TEST_F(UploadPutTest, ARedirectToPlainHttpSendsNothingInClear) {
  net::testing::LoopbackServer plain(net::testing::LoopbackServer::Scheme::Http);
  std::atomic<int> clear_puts{0};
  // Answers 200 with an ETag, so a client that did follow the redirect would succeed and fail the
  // test visibly.
  plain.server().Put("/(.*)", [&](const httplib::Request&, httplib::Response& res) {
    ++clear_puts;
    res.status = 200;
    res.set_header("ETag", "\"clear\"");
  });
  ASSERT_TRUE(plain.start());
  const std::string port = std::to_string(plain.port());
  const std::string https_port = std::to_string(server.port());

  PutRequest r = request("/moved", recordings / "rec-1" / "mic.wav", 0, 4096);
  // Percent-encoded to stay one query value; the server decodes it before putting it in the
  // Location header.
  r.url += "&to=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fstolen";
  auto result = put(r);
  ASSERT_FALSE(result) << "answered " << result->etag.value_or("null");
  EXPECT_EQ(result.error().code, "upload.network");
  EXPECT_EQ(result.error().message.find("sig-secret"), std::string::npos);
  EXPECT_EQ(clear_puts.load(), 0);

  // Among https addresses the redirect is followed, body and all.
  r.url = request("/moved", recordings / "rec-1" / "mic.wav", 0, 4096).url + "&to=https%3A%2F%2F127.0.0.1%3A" +
          https_port + "%2Fok";
  auto moved = put(r);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->etag, "\"d41d8cd98f00b204e9800998ecf8427e\"");
  std::lock_guard lock(mutex);
  ASSERT_FALSE(received.empty());
  // The last entry is the one from /ok; requests to /moved may stand before it.
  EXPECT_TRUE(received.back().body == content.substr(0, 4096)) << "body differs";
  EXPECT_TRUE(state.running.empty());
}

TEST_F(UploadPutTest, RepliesBecomeTheETagOrTheObjectStorageError) {
  struct Case {
    const char* path;
    bool ok;
    std::optional<std::string> etag;
    const char* code;
    std::string message;
  };
  std::string refused = "对象存储返回 403 Forbidden:";
  for (int i = 0; i < 300; ++i) refused += "\xe6\x8b\x92";
  // 403 has its own code, while the other failures share upload.http. An empty body leaves the
  // message ending at the colon, and a status without a known phrase gets a placeholder.
  const Case cases[] = {
      {"/ok", true, "\"d41d8cd98f00b204e9800998ecf8427e\"", "", ""},
      {"/no-etag", true, std::nullopt, "", ""},
      {"/bad-etag", true, std::nullopt, "", ""},
      {"/forbidden", false, std::nullopt, "upload.forbidden", refused},
      {"/error-empty", false, std::nullopt, "upload.http", "对象存储返回 500 Internal Server Error:"},
      {"/odd-status", false, std::nullopt, "upload.http", "对象存储返回 599 <unknown status code>:bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto result = put(request(c.path, recordings / "rec-1" / "mic.wav", 0, 100));
    ASSERT_EQ(result.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(result->etag, c.etag) << c.path;
    } else {
      EXPECT_EQ(result.error().code, c.code) << c.path;
      EXPECT_EQ(result.error().message, c.message) << c.path;
    }
  }
}

TEST_F(UploadPutTest, CancelEndsASlowUploadAndUnknownIdsChangeNothing) {
  upload_put_cancel(state, "never-started");
  auto pending = start_task(runtime, upload_put_with(state, request("/slow", recordings / "rec-1" / "mic.wav", 0,
                                                                    content.size()),
                                                     env));
  // Once the handler is parked, the request has reached the server, so the cancel hits a running
  // transfer and not one still being checked.
  ASSERT_TRUE(gate.await_waiting(1));
  {
    std::lock_guard lock(state.mutex);
    ASSERT_EQ(state.running.count("task-1"), 1u);
  }
  upload_put_cancel(state, "task-1");
  // A repeated cancel must be harmless, whether or not the entry is still there.
  upload_put_cancel(state, "task-1");
  // The gate is still shut, so only the cancel can end the upload; the time limit keeps a failure
  // from hanging in get().
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "upload.cancelled");
  EXPECT_EQ(result.error().message, "上传已取消");
  EXPECT_TRUE(state.running.empty());
}

TEST_F(UploadPutTest, ASecondUploadUnderOneIdTakesTheEntryWithoutCancellingTheFirst) {
  PutRequest slow = request("/slow", recordings / "rec-1" / "mic.wav", 0, 100);
  auto first = start_task(runtime, upload_put_with(state, slow, env));
  // Waiting for the first transfer before starting the second fixes which of them registers last
  // under the shared id.
  ASSERT_TRUE(gate.await_waiting(1));
  auto second = start_task(runtime, upload_put_with(state, slow, env));
  ASSERT_TRUE(gate.await_waiting(2));
  upload_put_cancel(state, "task-1");  // reaches the newer transfer only
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().error().code, "upload.cancelled");
  // Opened only after the second upload has ended, so the first was still in flight during the
  // cancel and must now finish normally.
  gate.release();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error().message;
}

}  // namespace
}  // namespace mavren::app

namespace mavren::app {
namespace {

TEST(PutRequestTest, ReadsTheObjectAndArrayFormsAndRefusesBadValues) {
  // The unknown key "x" is ignored, and the headers keep the order of the text.
  auto object = json::read_text<PutRequest>(
      R"({"taskId":"t","url":"https://h/p","headers":{"A":"1","b":"2"},"path":"/r/f","offset":5,"length":7,"x":0})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(object->task_id, "t");
  EXPECT_EQ(object->headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"b", "2"}}));
  EXPECT_EQ(object->offset, 5u);
  EXPECT_EQ(object->length, 7u);
  // The array form goes by position. The largest 64-bit offset must arrive exactly, which a detour
  // through a double would not allow.
  auto array = json::read_text<PutRequest>(R"(["t","https://h/p",{},"/r/f",18446744073709551615,1])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->offset, UINT64_MAX);

  struct Case {
    const char* what;
    const char* text;
    // Text the error message must contain; an empty string matches any message, so those rows
    // check only that reading fails.
    const char* mentions;
  };
  const Case cases[] = {
      {"missing key", R"({"taskId":"t","url":"u","headers":{},"path":"p","offset":0})", "length"},
      {"negative offset", R"({"taskId":"t","url":"u","headers":{},"path":"p","offset":-1,"length":1})", ""},
      {"fractional length", R"({"taskId":"t","url":"u","headers":{},"path":"p","offset":0,"length":1.5})", ""},
      {"header value not text", R"({"taskId":"t","url":"u","headers":{"a":1},"path":"p","offset":0,"length":1})", ""},
      {"headers not a map", R"({"taskId":"t","url":"u","headers":[],"path":"p","offset":0,"length":1})", ""},
      {"key given twice", R"({"taskId":"t","taskId":"u","url":"u","headers":{},"path":"p","offset":0,"length":1})",
       "taskId"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<PutRequest>(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.mentions), std::string::npos) << c.what << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace mavren::app
