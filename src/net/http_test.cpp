/*
 * Runs HttpClient against real httplib servers on loopback and compares the reply or error with
 * what the server saw. The HttpTest fixture starts an https server and builds a client that trusts
 * its certificate; its recording handlers run on server threads and fill a Seen, which the test
 * thread reads under the same mutex once perform() has returned. Stalling handlers wait on a Gate
 * that TearDown opens before it drops the client and stops the server. The PlainHttpRule tests do
 * without the fixture: one checks the address rule as a pure function, the other checks it with
 * real transfers to a RecordingListener.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/testing/loopback_server.h"
#include "tests/support/gate.h"

namespace mavren::net {
namespace {

using testing::LoopbackServer;

// What the server saw of the last request.
struct Seen {
  // Handlers write on server threads while the test reads on its own, so the other fields are
  // touched with this lock held.
  std::mutex mutex;
  std::string method;
  std::string body;
  httplib::Headers headers;
  // Counts requests that reached a recording handler. /hop, /redirect, /big and the stalling
  // routes leave it alone, so 0 does not mean that those were not visited.
  int count = 0;
};

using test::Gate;

// /hop?to=<address>: a 307 to that address.
void redirect_to_param(const httplib::Request& req, httplib::Response& res) {
  // A 307 keeps method and body, so a PUT sent through /hop must arrive at its target as a PUT
  // with the same body. get_param_value returns the decoded text, which undoes one layer of
  // encode().
  res.set_redirect(req.get_param_value("to"), 307);
}

// Every byte but letters and digits percent-encoded, for an address carried in a query.
std::string encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return out;
}

// gtest builds a new fixture object for each test, so the count starts at 0 and the gate starts
// closed whatever an earlier test did.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler captures the fixture by pointer, so the server has to stop before the members
    // are destroyed; TearDown takes care of that.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(seen.mutex);
      seen.method = req.method;
      seen.body = req.body;
      seen.headers = req.headers;
      ++seen.count;
      // 201 differs from the 200 of /big and from the redirect codes, so a test that sees it knows
      // a recording handler answered.
      res.status = 201;
      res.set_header("ETag", "\"abc\"");
      res.set_content("stored", "text/plain");
    };
    auto& s = server.server();
    s.Put("/put", record);
    s.Post("/put", record);
    s.Get("/get", record);
    // GET and PUT both work on /put, which lets the redirect test run its table with either method
    // against one target.
    s.Get("/put", record);
    s.Get("/hop", redirect_to_param);
    s.Put("/hop", redirect_to_param);
    // Without a status argument set_redirect answers 302, the value the test with max_redirects 0
    // expects.
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/get"); });
    s.Get("/redirect-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    // These 5000 bytes go out with a Content-Length, so a client can judge the size from the head
    // alone.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    // The same total, 5 pieces of 1000 bytes, but chunked and so without a declared length: the
    // size shows only by counting what arrives.
    s.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::string piece(1000, 'y');
        for (int i = 0; i < 5; ++i) sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
    // Blocks before any reply is produced, so the client waits without even a status line.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      gate.wait();
      res.set_content("late", "text/plain");
    });
    // Sends the head and one byte and then goes quiet, so the transfer has started but does not
    // finish while the gate is closed.
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("audio/mpeg", [this](size_t, httplib::DataSink& sink) {
        sink.write("a", 1);
        gate.wait();
        sink.done();
        return true;
      });
    });
    // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
    // has to cope with a null client.
    ASSERT_TRUE(server.start());
    // The server's certificate is signed by no known authority, so the client gets it as its CA
    // file. A client without it fails with a Tls error, as ErrorTextsNeverHoldTheAddress shows.
    auto made = HttpClient::create(ClientOptions{"Test-Agent/1", server.ca_file()});
    ASSERT_TRUE(made);
    client = std::move(*made);
  }
  void TearDown() override {
    // The gate opens first: a handler still waiting in it would keep its worker busy, and
    // server.stop() waits for the workers.
    gate.release();
    client.reset();  // closes its kept-alive connection, so the server's workers end at once
    server.stop();
  }

  Request request(std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.url = server.url(path);
    return r;
  }

  LoopbackServer server;
  Seen seen;
  Gate gate;
  std::unique_ptr<HttpClient> client;
};

TEST_F(HttpTest, StreamedPutSendsTheBodyAndTheLayersHeaders) {
  // A body source that hands out at most 7 bytes per call, so the client must pull it in many pieces.
  std::string payload(100000, '\0');
  // The pattern repeats every 26 bytes and a piece is 7 bytes, so a piece lost, sent twice or
  // swapped with its neighbour changes the body the server compares.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::size_t pos = 0;
  std::size_t calls = 0;
  Request r = request("PUT", "/put?X-Sig=secret");
  // The caller's Content-Length is wrong on purpose: the client must send the real size, 100000,
  // exactly once. Expect must be dropped, while x-amz-meta must pass through unchanged.
  r.headers = {{"Content-Length", "3"}, {"x-amz-meta", "one"}, {"Expect", "100-continue"}};
  r.body = BodySource{payload.size(), [&](char* buf, std::size_t cap) -> expected<std::size_t, std::string> {
                        ++calls;
                        // The last term shortens the final piece: 100000 is 14285 pieces of 7 plus
                        // 5 bytes. Once pos reaches the end, a further call returns 0 and copies
                        // nothing.
                        std::size_t n = std::min({cap, std::size_t{7}, payload.size() - pos});
                        std::memcpy(buf, payload.data() + pos, n);
                        pos += n;
                        return n;
                      },
                      {}};
  auto reply = client->perform(r);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  // The server sent "ETag", so this also checks that find_header ignores case.
  EXPECT_EQ(find_header(reply->headers, "etag"), "\"abc\"");
  EXPECT_EQ(reply->body, "stored");
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, payload);
  // 100000 / 7 rounds down to 14285, and the 5 bytes left over need at least one more call.
  EXPECT_GT(calls, payload.size() / 7);
  // httplib keeps headers in a multimap, so a header sent twice would give a count of 2 here.
  // Looking at the value alone could miss that.
  EXPECT_EQ(seen.headers.count("Content-Length"), 1u);
  EXPECT_EQ(seen.headers.find("Content-Length")->second, std::to_string(payload.size()));
  EXPECT_EQ(seen.headers.count("Expect"), 0u);
  EXPECT_EQ(seen.headers.find("x-amz-meta")->second, "one");
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "Test-Agent/1");
}

TEST_F(HttpTest, RequestUserAgentReplacesTheClients) {
  Request r = request("POST", "/put");
  // The client already has a User-Agent of its own from ClientOptions. The request's value must
  // take its place, not be sent beside it, hence the count of 1 below.
  r.headers = {{"User-Agent", "Page/2 Mavren-Client/1.0.0"}};
  r.body = BodySource::from_string("a=1&b=2");
  auto reply = client->perform(r);
  ASSERT_TRUE(reply) << reply.error().message;
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "a=1&b=2");
  EXPECT_EQ(seen.headers.count("User-Agent"), 1u);
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "Page/2 Mavren-Client/1.0.0");
}

TEST_F(HttpTest, UnsafeRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    Headers headers;
  };
  // A valid address that would be answered, so the header and method rows can fail only for the
  // part they name.
  std::string ok = server.url("/get");
  // The NUL row passes the length 3 because a string built from the literal alone would end at the
  // NUL and hold just "1".
  const Case cases[] = {
      {"CR LF in a value", "GET", ok, {{"X-A", "1\r\nX-Injected: 2"}}},
      {"LF in a value", "GET", ok, {{"X-A", "1\nX"}}},
      {"NUL in a value", "GET", ok, {{"X-A", std::string("1\0x", 3)}}},
      {"blank in a name", "GET", ok, {{"X A", "1"}}},
      {"colon in a name", "GET", ok, {{"X:A", "1"}}},
      {"empty name", "GET", ok, {{"", "1"}}},
      {"non-ASCII name", "GET", ok, {{"X-\xc3\xa9", "1"}}},
      {"ftp scheme", "GET", "ftp://127.0.0.1/file", {}},
      {"file scheme", "GET", "file:///etc/passwd", {}},
      {"unknown method", "TRACE", ok, {}},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    auto reply = client->perform(r);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest) << c.what;
  }
  // One check after the loop covers all rows, since a single request that got through to /get
  // would leave the count above 0.
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyToHttp) {
  auto followed = client->perform(request("GET", "/redirect"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 201);

  Request direct = request("GET", "/redirect");
  // With no redirects allowed the 302 itself is the reply and perform() succeeds; it does not
  // count as an error.
  direct.max_redirects = 0;
  auto answered = client->perform(direct);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 302);

  auto ftp = client->perform(request("GET", "/redirect-ftp"));
  ASSERT_FALSE(ftp);
  // The exact kind is left open here; the test asks only that the refusal is not reported as a
  // cancellation.
  EXPECT_NE(ftp.error().kind, HttpErrorKind::Cancelled);
}

TEST_F(HttpTest, RedirectsNeverLeaveHttpsForPlainHttp) {
  // A plain server that redirects the same way and counts what reaches it in clear.
  LoopbackServer plain(LoopbackServer::Scheme::Http);
  Seen clear;
  auto record = [&clear](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(clear.mutex);
    clear.body = req.body;
    ++clear.count;
    res.status = 201;
  };
  plain.server().Get("/hop", redirect_to_param);
  plain.server().Put("/hop", redirect_to_param);
  plain.server().Get("/put", record);
  plain.server().Put("/put", record);
  ASSERT_TRUE(plain.start());

  // Builds an address on one server whose /hop redirects to another address. Nested calls encode
  // the inner address twice, and each hop removes one layer, so the chain plain, https, plain
  // unfolds one step at a time.
  auto via = [&](const LoopbackServer& from, const std::string& to) { return from.url("/hop?to=" + encode(to)); };
  const std::string clear_put = plain.url("/put?X-Sig=secret");
  std::string shouted = clear_put;
  // Swaps the first four letters, "http", for capitals. URL schemes ignore case, so this names the
  // same place and must be refused in the same way.
  shouted.replace(0, 4, "HTTP");

  struct Case {
    const char* what;
    std::string url;
    bool allow;
    bool followed;   // else refused as a redirect
    int clear_hits;  // requests that reached the plain server
  };
  // The hits count only /put on the plain server. The row from http to https to http starts at
  // that server's /hop and still expects 0, because what must not happen is the last step back to
  // clear text.
  const Case cases[] = {
      {"https to http", via(server, clear_put), false, false, 0},
      {"https to HTTP in capitals", via(server, shouted), false, false, 0},
      {"http to https to http", via(plain, via(server, clear_put)), false, false, 0},
      {"https to https", via(server, server.url("/put")), false, true, 0},
      {"https to a relative address", server.url("/hop?to=%2Fput"), false, true, 0},
      {"http to http", via(plain, clear_put), false, true, 1},
      {"https to http when the caller allows it", via(server, clear_put), true, true, 1},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "PUT"}) {
      {
        // The lock ends with this block. Held across perform(), it would block the plain server's
        // handler and the transfer would not complete.
        std::lock_guard lock(clear.mutex);
        clear.count = 0;
      }
      Request r;
      r.method = method;
      r.url = c.url;
      r.allow_https_to_http_redirect = c.allow;
      if (r.method == "PUT") r.body = BodySource::from_string("recording-bytes");
      auto reply = client->perform(r);
      if (c.followed) {
        ASSERT_TRUE(reply) << c.what << " " << method << ": " << reply.error().message;
        EXPECT_EQ(reply->status, 201) << c.what << " " << method;
      } else {
        ASSERT_FALSE(reply) << c.what << " " << method;
        EXPECT_EQ(reply.error().kind, HttpErrorKind::Redirect) << c.what << " " << method;
      }
      // The count is checked after refusals too: an error alone would not prove that the request
      // stayed off the plain server.
      std::lock_guard lock(clear.mutex);
      EXPECT_EQ(clear.count, c.clear_hits) << c.what << " " << method;
    }
  }
}

TEST_F(HttpTest, ErrorTextsNeverHoldTheAddress) {
  // Started only to obtain a port and then stopped, so that connecting to the saved address is
  // refused.
  LoopbackServer closed(LoopbackServer::Scheme::Http);
  ASSERT_TRUE(closed.start());
  std::string refused = closed.url("/path-token?X-Sig=sig-token");
  closed.stop();

  // create() succeeds even though the CA file does not exist; the problem appears as a Tls error
  // when a transfer needs it.
  auto untrusting = HttpClient::create(ClientOptions{"Test-Agent/1", "/nonexistent-ca.pem"});
  ASSERT_TRUE(untrusting);
  auto stranger = HttpClient::create(ClientOptions{});
  ASSERT_TRUE(stranger);

  struct Case {
    const char* what;
    HttpClient* client;
    std::string url;
    HttpErrorKind kind;
  };
  // The rows fail at different stages, from parsing and name lookup to connecting and the TLS
  // handshake, because each stage may word its error differently. Names under .invalid are
  // reserved and do not resolve.
  const Case cases[] = {
      {"unresolvable host", client.get(), "https://host-token.invalid/path-token?X-Sig=sig-token",
       HttpErrorKind::Resolve},
      {"refused connection", client.get(), refused, HttpErrorKind::Connect},
      {"certificate of an unknown CA", stranger->get(), server.url("/path-token?X-Sig=sig-token"),
       HttpErrorKind::Tls},
      {"missing CA file", untrusting->get(), server.url("/path-token?X-Sig=sig-token"), HttpErrorKind::Tls},
      {"malformed address", client.get(), "https://[host-token/path-token?X-Sig=sig-token",
       HttpErrorKind::InvalidRequest},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url;
    r.timeouts.connect = std::chrono::seconds(5);
    auto reply = c.client->perform(r);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().kind, c.kind) << c.what << ": " << reply.error().message;
    EXPECT_FALSE(reply.error().message.empty()) << c.what;
    // One marker for each part of the address: host, path, query value, numeric host and query
    // name. Finding any of them in the message means that part leaked.
    for (const char* token : {"host-token", "path-token", "sig-token", "127.0.0.1", "X-Sig"}) {
      EXPECT_EQ(reply.error().message.find(token), std::string::npos) << c.what << ": " << reply.error().message;
    }
  }
}

TEST_F(HttpTest, CancelEndsAStalledTransferAtOnce) {
  Request r = request("GET", "/stall");
  // The thread fires a copy of the token, so the test relies on copies sharing one state with the
  // request.
  CancelToken token = r.cancel;
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.fire();
  });
  auto reply = client->perform(r);
  // Joined before the first assertion, because ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Cancelled);

  // A token fired before the call sends nothing.
  Request again = request("GET", "/get");
  again.cancel.fire();
  auto none = client->perform(again);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, HttpErrorKind::Cancelled);
  std::lock_guard lock(seen.mutex);
  // /stall does not record, so 0 here speaks for the second request, whose target /get would have
  // counted it.
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpTest, IdleTimeoutEndsABodyThatStopsMoving) {
  Request r = request("GET", "/stall-body");
  // One byte arrives and then nothing, so the transfer has to be ended by the idle limit and not
  // by a failure to connect.
  r.timeouts.idle = std::chrono::seconds(1);
  auto reply = client->perform(r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
}

TEST_F(HttpTest, ReplySizeLimitAppliesToDeclaredAndChunkedBodies) {
  for (const char* path : {"/big", "/big-chunked"}) {
    Request r = request("GET", path);
    // 4999 is one byte below the size of both bodies and 5000 is exactly the size, which pins the
    // limit as inclusive.
    r.max_reply_bytes = 4999;
    auto reply = client->perform(r);
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::TooLarge) << path;

    r.max_reply_bytes = 5000;
    auto fits = client->perform(r);
    ASSERT_TRUE(fits) << path;
    EXPECT_EQ(fits->body.size(), 5000u) << path;
  }
}

TEST_F(HttpTest, SinkSeesTheHeadFirstAndCanStopOrFail) {
  std::vector<std::string> events;
  ReplySink sink;
  sink.on_head = [&](const ReplyHead& head) {
    events.push_back("head " + std::to_string(head.status) + " " +
                     std::to_string(head.content_length().value_or(0)));
    return SinkVerdict::go();
  };
  // How the 5000 bytes split into pieces depends on the transfer, so the test checks only that the
  // head came first.
  sink.on_data = [&](const char*, std::size_t n) {
    events.push_back("data " + std::to_string(n));
    return SinkVerdict::go();
  };
  auto reply = client->perform(request("GET", "/big"), &sink);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "head 200 5000");
  // With a sink the body goes to on_data and is not collected in the reply as well.
  EXPECT_TRUE(reply->body.empty());

  // Stopping is a success: perform() returns the status although /stall-body has not finished its
  // body. The gate is still closed at this point.
  sink.on_head = [](const ReplyHead&) { return SinkVerdict::stop(); };
  auto stopped = client->perform(request("GET", "/stall-body"), &sink);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);

  // A failing verdict turns into an error of kind Receive that carries the sink's text unchanged.
  sink.on_head = [](const ReplyHead&) { return SinkVerdict::fail("not audio"); };
  auto failed = client->perform(request("GET", "/big"), &sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpErrorKind::Receive);
  EXPECT_EQ(failed.error().message, "not audio");
}

TEST(PlainHttpRule, TheHostIsTheOneLibcurlReads) {
  struct Case {
    const char* url;
    bool to_another_host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3001/t", false},
      {"http://127.255.0.9/t", false},
      {"http://localhost:3001", false},
      {"HTTP://LocalHost/t", false},
      {"http://[::1]:3001/t", false},
      {"http://2130706433/t", false},  // 127.0.0.1 written as one number
      {"http://0x7f.1/t", false},
      {"https://192.0.2.2/t", false},
      {"HTTPS://192.0.2.2/t", false},
      {"http://192.0.2.2/t", true},
      {"hTTp://192.0.2.2/t", true},
      {"http://3221225986/t", true},
      {"http://0xc0000202/t", true},
      {"http://[::ffff:192.0.2.2]/t", true},
      {"http://[::ffff:127.0.0.1]/t", true},  // ::1 is this computer's only IPv6 address here
      {"http://127.0.0.1:1@192.0.2.2/t", true},
      {"http://127.0.0.1\\@192.0.2.2/t", true},  // the backslash belongs to the user name
      {"http:/192.0.2.2/t", true},
      {"192.0.2.2:8080/t", true},  // libcurl guesses http
      {"http://127.0.0.1.example/t", true},
      {"http://localhost.example/t", true},
      {"http://[::1", false},  // does not parse: perform() refuses it anyway
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_http_to_another_host(c.url), c.to_another_host) << c.url;
}

// The rule against the real transfer: loopback servers on 127.0.0.1 and a listener on an address of this
// machine that is not loopback, standing for another computer, which must never see a secret.
TEST(PlainHttpRule, SecretsNeverReachAnotherComputerInClear) {
  auto ip = testing::machine_ipv4();
  if (!ip) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  testing::RecordingListener other(*ip);
  ASSERT_TRUE(other.listening());
  LoopbackServer local(LoopbackServer::Scheme::Http);
  // Atomic because the handler counts on a server thread while the test reads on its own.
  std::atomic<int> local_posts{0};
  local.server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    ++local_posts;
    res.set_content("{}", "application/json");
  });
  local.server().Post("/hop", redirect_to_param);
  ASSERT_TRUE(local.start());
  auto client = HttpClient::create(ClientOptions{});
  ASSERT_TRUE(client);

  in_addr address{};
  ASSERT_EQ(inet_pton(AF_INET, ip->c_str(), &address), 1);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", ntohl(address.s_addr));
  const std::string port = ":" + std::to_string(other.port());
  const std::string there = *ip + port;
  struct Case {
    std::string url;
    HttpErrorKind kind;
  };
  // The rows are spellings of the same listener. Those that name it directly are refused as
  // InvalidRequest. The last three start at the local server, which is allowed, and are refused as
  // Redirect when /hop points away.
  const Case cases[] = {
      {"http://" + there + "/token", HttpErrorKind::InvalidRequest},
      {"HTTP://" + there + "/token", HttpErrorKind::InvalidRequest},
      {"Http://" + there + "/token", HttpErrorKind::InvalidRequest},
      {"http://" + std::to_string(ntohl(address.s_addr)) + port + "/token", HttpErrorKind::InvalidRequest},
      {"http://" + std::string(hex) + port + "/token", HttpErrorKind::InvalidRequest},
      {"http://[::ffff:" + *ip + "]" + port + "/token", HttpErrorKind::InvalidRequest},
      {"http://127.0.0.1:1@" + there + "/token", HttpErrorKind::InvalidRequest},
      {"http://127.0.0.1\\@" + there + "/token", HttpErrorKind::InvalidRequest},
      {"http:/" + there + "/token", HttpErrorKind::InvalidRequest},
      {there + "/token", HttpErrorKind::InvalidRequest},
      {" http://" + there + "/token", HttpErrorKind::InvalidRequest},
      {"//" + there + "/token", HttpErrorKind::InvalidRequest},
      {local.url("/hop?to=" + encode("http://" + there + "/token")), HttpErrorKind::Redirect},
      {local.url("/hop?to=" + encode("HTTP://127.0.0.1:1@" + there + "/token")), HttpErrorKind::Redirect},
      {local.url("/hop?to=" + encode("//" + there + "/token")), HttpErrorKind::Redirect},
  };
  // The body carries "verifier-secret", the text searched for at the end of the test. The total
  // limit of 10 seconds keeps a transfer that is wrongly let through from hanging the test.
  auto secret_post = [](const std::string& url, bool rule) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = BodySource::from_string("code=c1&code_verifier=verifier-secret");
    r.plain_http_to_loopback_only = rule;
    r.timeouts.total = std::chrono::seconds(10);
    return r;
  };
  for (const auto& c : cases) {
    auto reply = (*client)->perform(secret_post(c.url, true));
    ASSERT_FALSE(reply) << c.url << ": answered " << reply->status;
    EXPECT_EQ(reply.error().kind, c.kind) << c.url << ": " << reply.error().message;
  }
  // Not even a connection is accepted for these rows. This has to be checked before the proxy
  // step, which opens one on purpose.
  EXPECT_EQ(other.connections(), 0);
  EXPECT_EQ(local_posts.load(), 0);

  // This computer is reached in clear, by any name of it.
  for (const std::string& url : {local.url("/token"), "http://localhost:" + std::to_string(local.port()) + "/token"}) {
    auto reply = (*client)->perform(secret_post(url, true));
    ASSERT_TRUE(reply) << url << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200) << url;
  }
  EXPECT_EQ(local_posts.load(), 2);

  // A proxy on another computer would get the request in clear although its address names this one: the
  // connection reached is checked before a byte is written.
  {
    const char* kept = std::getenv("http_proxy");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::optional<std::string> saved = kept ? std::optional<std::string>(kept) : std::nullopt;
    ::setenv("http_proxy", ("http://" + there).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto reply = (*client)->perform(secret_post(local.url("/token"), true));
    // http_proxy is put back before the assertion, which may leave the test early; otherwise later
    // transfers in this process would go to the listener.
    if (saved) ::setenv("http_proxy", saved->c_str(), 1);
    else ::unsetenv("http_proxy");
    ASSERT_FALSE(reply) << "answered " << reply->status;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest) << reply.error().message;
    // The listener works on its own thread, so the test waits until it has finished with the
    // connection before reading what it received.
    EXPECT_TRUE(other.wait_served(1));
    EXPECT_EQ(other.connections(), 1);
    // One connection and no bytes: the client did reach the proxy, then gave up before sending
    // even the request line.
    EXPECT_EQ(other.received(), "");
  }

  // Without the rule the same request does reach the listener: what it saw above is what got through.
  auto clear = (*client)->perform(secret_post("http://" + there + "/token", false));
  ASSERT_TRUE(clear) << clear.error().message;
  // 204 is the listener's fixed answer, so the reply came from there and not from the local
  // server.
  EXPECT_EQ(clear->status, 204);
  EXPECT_NE(other.received().find("verifier-secret"), std::string::npos);
}

}  // namespace
}  // namespace mavren::net
