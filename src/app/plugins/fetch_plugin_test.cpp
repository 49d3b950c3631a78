/*
 * Tests the page's HTTP commands end to end: a FetchState is driven through invoke, as a page call
 * would drive it, against real loopback servers. Two HTTPS servers with the same routes stand for
 * two origins within the scope, and a plain HTTP server for one outside it. A test gets a request
 * id from fetch, asks for the head with fetch_send and then drains the body with fetch_read_body.
 * Each answer arrives through a future, so a test can also leave a call waiting while it makes
 * another.
 */
#include "app/plugins/fetch_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "app/frame/in_process_app.h"
#include "config/command_access.h"
#include "net/http.h"
#include "net/testing/loopback_server.h"
#include "tests/support/gate.h"
#include "tests/support/temp_dir.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;

using test::Gate;

// Lets the echo route report arbitrary bytes inside JSON text. The unsigned char matters: a
// negative char would give an index outside the digit table.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back("0123456789abcdef"[c >> 4]);
    out.push_back("0123456789abcdef"[c & 15]);
  }
  return out;
}

// The bytes depend on their position, so lost or swapped pieces show in a comparison. pattern(3)
// is "abc", and index 26 starts again at 'a'.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// The scope the main window's grant of `fetch` carries.
config::UrlScope fetch_scope() {
  // The scope is resolved from the window grants instead of being written out here, so the tests
  // judge URLs by the rules the configuration really gives.
  auto access = config::resolve_grants(config::build_permission_catalog(), config::window_grants());
  EXPECT_TRUE(access) << access.error();
  const auto grants = access->allow_table.at("plugin:http|fetch");
  const config::ScopeRecord& record = access->scope_table.at(*grants.at(0).scope_ref);
  auto scope = config::UrlScope::from_values(record.allow, record.deny);
  EXPECT_TRUE(scope) << scope.error();
  return *scope;
}

// Comparing with the whole record pins the message as well as the code.
json::Value refusal(const std::string& code, const std::string& message) {
  return json::object({{"code", code}, {"message", message}});
}

// Both HTTPS servers answer these; `name` tells them apart in echoes.
void serve(httplib::Server& s, Gate& gate, std::string name) {
  s.Get("/data", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Test", "yes");
    res.set_content(pattern(std::stoul(req.get_param_value("n"))), "application/octet-stream");
  });
  // A chunked reply announces no length, so a client learns that the body is too long only while
  // reading it.
  s.Get("/data-chunked", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoul(req.get_param_value("n"));
    res.set_chunked_content_provider("application/octet-stream", [n](size_t, httplib::DataSink& sink) {
      std::string all = pattern(n);
      // The last write is shorter when n is not a multiple of 1000.
      for (std::size_t at = 0; at < n; at += 1000) sink.write(all.data() + at, std::min<std::size_t>(1000, n - at));
      sink.done();
      return true;
    });
  });
  // Reports what actually reached the server, so the tests can check the method, body and headers
  // after redirects. The name is captured by value because the handler outlives this function.
  auto echo = [name](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json::dump(json::object({{"server", name},
                                             {"method", req.method},
                                             {"body", hex(req.body)},
                                             {"token", req.get_header_value("X-Token")},
                                             {"authorization", req.get_header_value("Authorization")},
                                             {"cookie", req.get_header_value("Cookie")}})),
                    "application/json");
  };
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  // The parameter arrives already decoded and goes into Location as it is, so a test chooses the
  // next hop through the URL.
  s.Get("/redirect-to", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("u"), 302);
  });
  s.Post("/see-other", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("u"), 303);
  });
  // Sends the head and one byte, then holds the rest until the gate opens, which leaves a page's
  // second read with nothing to answer it.
  s.Get("/stall", [&gate](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&gate](size_t, httplib::DataSink& sink) {
      sink.write("a", 1);
      gate.wait();
      sink.done();
      return true;
    });
  });
  // Waits before it answers at all, so fetch_send has no head to return.
  s.Get("/stall-head", [&gate](const httplib::Request&, httplib::Response& res) {
    gate.wait();
    res.set_content("late", "text/plain");
  });
}

// Needed when a URL travels inside another's query: its own "?", "&" and "%" must not be read as
// part of the outer one. A nested redirect is escaped once per level.
std::string escaped(const std::string& url) { return httplib::detail::encode_query_param(url); }

// Each test gets its own servers, gate and state. The state uses app_ and the test CA file, and is
// torn down explicitly before either goes.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serve(server_.server(), gate_, "one");
    serve(other_.server(), gate_, "two");
    // Counts its hits, so a test can tell a request that was never sent from one that was sent and
    // then refused.
    plain_.server().Get("/data", [this](const httplib::Request&, httplib::Response& res) {
      ++plain_hits_;
      res.set_content("plain", "text/plain");
    });
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(other_.start());
    ASSERT_TRUE(plain_.start());
    {
      // One file has to hold the certificates of both HTTPS servers, since one CA file is set for
      // them all. The block closes the stream, and so flushes it, before the path is handed over.
      std::ofstream bundle(dir_ / "ca.pem");
      for (const auto* s : {&server_, &other_}) bundle << std::ifstream(s->ca_file()).rdbuf() << "\n";
    }
    net::set_test_ca_file(dir_ / "ca.pem");
    make_state({});
  }

  void TearDown() override {
    // The gate opens first so that stalled handlers can return. Resetting the state then cancels
    // and joins its transfers while the servers still exist.
    gate_.release();
    state_.reset();
    net::set_test_ca_file({});
  }

  void make_state(FetchLimits limits) {
    // The old state is destroyed before the new one is built, so its threads are joined first.
    // Request ids then start again at 1.
    state_.reset();
    state_ = std::make_unique<FetchState>("Fetch-Test/1", limits);
  }

  // Starts one command; the future settles with its answer.
  std::shared_future<Settlement> start(const std::string& command, json::Value args, bool* known = nullptr) {
    // A promise can only be moved, so it sits behind a shared pointer to keep the completion
    // lambda copyable. set_value throws on a second call, so a command must be answered no more
    // than once.
    auto promise = std::make_shared<std::promise<Settlement>>();
    std::shared_future<Settlement> answer = promise->get_future().share();
    CallContext call{&app_, "plugin:http|" + command, std::move(args), "main",
                     [promise](Settlement settlement) { promise->set_value(std::move(settlement)); }};
    // invoke runs on this thread. When it returns, the call has either been answered or is parked
    // in the request to be answered later.
    bool taken = state_->invoke(std::move(call), scope_);
    if (known) *known = taken;
    return answer;
  }

  static Settlement settled(const std::shared_future<Settlement>& answer) {
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    return answer.get();
  }

  Settlement call(const std::string& command, json::Value args) { return settled(start(command, std::move(args))); }

  // fetch with `config` (url and more); the request id.
  std::uint32_t fetch(json::Value config) {
    Settlement rid = call("fetch", json::object({{"clientConfig", std::move(config)}}));
    EXPECT_TRUE(rid) << json::dump(rid.error());
    // Ids begin at 1, so 0 names no request and later calls with it are refused as not found.
    return rid ? rid->get<std::uint32_t>() : 0;
  }

  // Reads the body to its end: the bytes and the largest piece, or the error that ended it.
  struct Body {
    std::string bytes;
    std::size_t largest = 0;
    std::optional<json::Value> error;
  };
  // Follows the page's reading protocol: the last element of each answer is a flag. [97, 0] is the
  // byte 'a' with more to follow, and [1] alone is the end.
  Body read_body(std::uint32_t rid) {
    Body body;
    for (;;) {
      Settlement piece = call("fetch_read_body", json::object({{"rid", rid}}));
      if (!piece) {
        body.error = piece.error();
        return body;
      }
      const json::Value& bytes = *piece;
      EXPECT_TRUE(bytes.is_array() && !bytes.empty());
      if (!bytes.is_array() || bytes.empty()) return body;
      if (bytes.back() == 1) {
        // The end marker must carry no body bytes with it.
        EXPECT_EQ(bytes.size(), 1u);
        return body;
      }
      EXPECT_EQ(bytes.back(), 0);
      // The flag is not part of the body, so it is left out of the size here and of the copy
      // below.
      body.largest = std::max<std::size_t>(body.largest, bytes.size() - 1);
      for (std::size_t i = 0; i + 1 < bytes.size(); ++i) body.bytes.push_back(static_cast<char>(bytes[i].get<int>()));
    }
  }

  test::TempDir dir_;
  Gate gate_;
  LoopbackServer server_, other_;
  LoopbackServer plain_{LoopbackServer::Scheme::Http};
  // Atomic because the server's thread increments it while the test reads it.
  std::atomic<int> plain_hits_{0};
  Runtime runtime_{{.workers = 1, .blocking_threads = 1}};
  InProcessApp app_{runtime_};
  config::UrlScope scope_ = fetch_scope();
  // Empty until SetUp calls make_state. Tests that need other limits call make_state again before
  // their first fetch.
  std::unique_ptr<FetchState> state_;
};

TEST_F(FetchTest, AnswersTheHeadThenTheBodyInBoundedPieces) {
  // The body is about nine times the 32768 bytes allowed ahead, so it cannot be buffered whole:
  // the transfer depends on the page reading on.
  make_state({.chunk_bytes = 16 << 10, .ahead_bytes = 32 << 10});
  const std::string url = server_.url("/data?n=300000");
  // The lower-case method is deliberate: fetch turns ASCII letters to upper case before the
  // request is sent.
  std::uint32_t rid = fetch(json::object({{"method", "get"}, {"url", url}}));
  Settlement head = call("fetch_send", json::object({{"rid", rid}}));
  ASSERT_TRUE(head) << json::dump(head.error());
  EXPECT_EQ((*head)["status"], 200);
  EXPECT_EQ((*head)["statusText"], "OK");
  EXPECT_EQ((*head)["url"], url);
  EXPECT_EQ((*head)["rid"], rid);
  EXPECT_NE(std::find((*head)["headers"].begin(), (*head)["headers"].end(), json::Value::array({"X-Test", "yes"})),
            (*head)["headers"].end())
      << json::dump((*head)["headers"]);

  Body body = read_body(rid);
  EXPECT_FALSE(body.error);
  EXPECT_EQ(body.bytes, pattern(300000));
  // 16 << 10 is 16384, the chunk size set above. Pieces may be smaller, since each delivery from
  // the network is cut up separately.
  EXPECT_LE(body.largest, 16u << 10);
  // Read to its end, the request is forgotten.
  EXPECT_EQ(state_->live_requests(), 0u);
  EXPECT_EQ(call("fetch_send", json::object({{"rid", rid}})).error(),
            refusal("http.not_found", "resource id " + std::to_string(rid) + " is invalid"));
}

// The four bytes are 'h', 'i', 0 and 255, echoed as "686900ff". The zero shows that the body is
// not cut at a NUL, and 255 that high bytes survive.
TEST_F(FetchTest, SendsTheMethodHeadersAndBodyTheConfigNames) {
  std::uint32_t rid = fetch(json::object({{"method", "POST"},
                                          {"url", server_.url("/echo")},
                                          {"headers", json::Value::array({json::Value::array({"X-Token", "t1"})})},
                                          {"data", json::Value::array({104, 105, 0, 255})}}));
  ASSERT_TRUE(call("fetch_send", json::object({{"rid", rid}})));
  Body body = read_body(rid);
  auto echo = json::parse(body.bytes);
  ASSERT_TRUE(echo) << body.bytes;
  EXPECT_EQ((*echo)["method"], "POST");
  EXPECT_EQ((*echo)["token"], "t1");
  EXPECT_EQ((*echo)["body"], "686900ff");
}

TEST_F(FetchTest, EveryUrlAndEveryRedirectHopIsJudgedByTheScope) {
  const std::string plain = plain_.url("/data");  // http://127.0.0.1:<port>/data
  // Refused before anything is sent.
  for (const std::string& url : {plain, std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd")}) {
    // The refusal answers fetch itself, so no request id is ever given out.
    Settlement refused = call("fetch", json::object({{"clientConfig", json::object({{"url", url}})}}));
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), refusal("http.url_not_allowed", "url not allowed on the configured scope: " + url));
  }
  // A hop to http is refused; one within the scope is followed.
  std::uint32_t down = fetch(json::object({{"url", server_.url("/redirect-to?u=" + escaped(plain))}}));
  // Here the first URL is allowed, so fetch succeeds and the refusal reaches the page as the
  // answer to fetch_send.
  EXPECT_EQ(call("fetch_send", json::object({{"rid", down}})).error(),
            refusal("http.url_not_allowed", "url not allowed on the configured scope: " + plain));
  // Zero hits prove that the hop was judged before any connection to the plain server carried a
  // request.
  EXPECT_EQ(plain_hits_, 0);

  std::uint32_t across = fetch(json::object({{"url", server_.url("/redirect-to?u=" + escaped(other_.url("/data?n=3")))}}));
  Settlement head = call("fetch_send", json::object({{"rid", across}}));
  ASSERT_TRUE(head) << json::dump(head.error());
  EXPECT_EQ((*head)["status"], 200);
  // The page sees the address that finally answered, not the one it asked for.
  EXPECT_EQ((*head)["url"], other_.url("/data?n=3"));
  EXPECT_EQ(read_body(across).bytes, "abc");

  // maxRedirections 0 answers the redirect itself; too few fails.
  std::uint32_t none = fetch(json::object({{"url", server_.url("/redirect-to?u=%2Fdata%3Fn%3D3")}, {"maxRedirections", 0}}));
  // With no redirects allowed, the 302 is passed on like any other head, and its Location is not
  // followed.
  Settlement redirect = call("fetch_send", json::object({{"rid", none}}));
  ASSERT_TRUE(redirect);
  EXPECT_EQ((*redirect)["status"], 302);
  EXPECT_EQ((*redirect)["statusText"], "Found");
  std::string twice = "/redirect-to?u=" + escaped("/redirect-to?u=" + escaped("/data?n=3"));
  // Two hops are needed and one is allowed. The first brings the count to 1, which is within the
  // limit; the second makes it 2, and the request fails.
  std::uint32_t short_of = fetch(json::object({{"url", server_.url(twice)}, {"maxRedirections", 1}}));
  EXPECT_EQ(call("fetch_send", json::object({{"rid", short_of}})).error(),
            refusal("http.redirect", "too many redirects"));
}

// Posts to a route that answers 303, once towards the same server and once towards the other, then
// reads from the echo what the second request carried.
TEST_F(FetchTest, ASeeOtherGoesOnAsAGetAndCredentialsStayWithTheirOrigin) {
  const json::Value credentials = json::Value::array(
      {json::Value::array({"Authorization", "Bearer secret"}), json::Value::array({"Cookie", "s=1"}),
       json::Value::array({"X-Token", "t2"})});
  const struct {
    std::string target;
    const char* server;
    // Whether Authorization and Cookie should arrive: they do only if scheme, host and port all
    // stay the same across the hop.
    bool credentials_kept;
  } cases[] = {{server_.url("/echo"), "one", true}, {other_.url("/echo"), "two", false}};
  for (const auto& c : cases) {
    std::uint32_t rid = fetch(json::object({{"method", "POST"},
                                            {"url", server_.url("/see-other?u=" + escaped(c.target))},
                                            {"headers", credentials},
                                            {"data", json::Value::array({1, 2, 3})}}));
    ASSERT_TRUE(call("fetch_send", json::object({{"rid", rid}})));
    auto echo = json::parse(read_body(rid).bytes);
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["server"], c.server);
    EXPECT_EQ((*echo)["method"], "GET");
    // The 303 turned the POST into a GET, so the three bytes sent at first must be gone.
    EXPECT_EQ((*echo)["body"], "");
    // A header that is not one of the credentials is kept even when the origin changes.
    EXPECT_EQ((*echo)["token"], "t2");
    EXPECT_EQ((*echo)["authorization"], c.credentials_kept ? "Bearer secret" : "") << c.target;
    EXPECT_EQ((*echo)["cookie"], c.credentials_kept ? "s=1" : "") << c.target;
  }
}

TEST_F(FetchTest, CancellingEndsTheWaitingCallsAtOnceAndForgetsTheRequest) {
  const json::Value cancelled = refusal("http.cancelled", "Request cancelled");
  // While the body is being read.
  std::uint32_t rid = fetch(json::object({{"url", server_.url("/stall")}}));
  ASSERT_TRUE(call("fetch_send", json::object({{"rid", rid}})));
  // 97 is the single 'a' the server sends before it stalls, and 0 says that more may follow.
  EXPECT_EQ(*call("fetch_read_body", json::object({{"rid", rid}})), json::Value::array({97, 0}));
  // This read finds no piece and is parked in the request. The timeout below confirms that it is
  // still unanswered.
  auto waiting = start("fetch_read_body", json::object({{"rid", rid}}));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);  // the server holds the rest back
  // Only one read may wait on a request at a time. The second is turned away at once, and the
  // first stays parked to receive the cancellation below.
  EXPECT_EQ(call("fetch_read_body", json::object({{"rid", rid}})).error()["code"], "http.busy");
  EXPECT_EQ(*call("fetch_cancel_body", json::object({{"rid", rid}})), json::Value(nullptr));
  EXPECT_EQ(settled(waiting).error(), cancelled);
  // Cancelling drops the id before it stops the transfer, so the next call finds nothing under it.
  EXPECT_EQ(call("fetch_read_body", json::object({{"rid", rid}})).error()["code"], "http.not_found");

  // While the head is awaited.
  std::uint32_t head_rid = fetch(json::object({{"url", server_.url("/stall-head")}}));
  // No pause is needed here: start returns only after invoke has parked the call, and the server
  // sends no head while the gate is shut.
  auto head = start("fetch_send", json::object({{"rid", head_rid}}));
  EXPECT_EQ(*call("fetch_cancel", json::object({{"rid", head_rid}})), json::Value(nullptr));
  EXPECT_EQ(settled(head).error(), cancelled);
  EXPECT_EQ(state_->live_requests(), 0u);
}

TEST_F(FetchTest, ABodyOverTheCapEndsTheRequest) {
  // With 1000 bytes allowed ahead, the transfer stops to wait for the page well before the
  // 4000-byte cap, so the body must be read for the cap to be reached.
  make_state({.max_body_bytes = 4000, .chunk_bytes = 1000, .ahead_bytes = 1000});
  std::uint32_t rid = fetch(json::object({{"url", server_.url("/data-chunked?n=10000")}}));
  Settlement head = call("fetch_send", json::object({{"rid", rid}}));
  Body body;
  if (head) body = read_body(rid);
  // Accepts the failure at either point, as the answer to fetch_send or to a later read.
  std::optional<json::Value> error = head ? body.error : std::optional<json::Value>(head.error());
  ASSERT_TRUE(error);
  EXPECT_EQ((*error)["code"], "http.too_large") << json::dump(*error);
  // Pieces that arrived before the failure are still handed out, but never more than the cap.
  EXPECT_LE(body.bytes.size(), 4000u);
  // A failure answered to the page also forgets the request, with no cancel needed.
  EXPECT_EQ(state_->live_requests(), 0u);
}

TEST_F(FetchTest, MalformedCallsAreRefusedWithTheirReason) {
  Settlement no_config = call("fetch", json::object({}));
  // An argument that cannot be read is refused with plain text, not with a record of code and
  // message.
  EXPECT_EQ(no_config.error(), "invalid args `clientConfig` for command `plugin:http|fetch`: command plugin:http|fetch "
                               "missing required key clientConfig");
  Settlement bad_header = call(
      "fetch", json::object({{"clientConfig", json::object({{"url", server_.url("/echo")},
                                                             {"headers", json::Value::array({json::Value::array({"X"})})}})}}));
  // A header list with one element is caught in fetch, so no transfer starts.
  EXPECT_EQ(bad_header.error()["code"], "http.invalid_request");
  // The line break would start a second header on the wire. fetch checks only that each header is
  // a pair, so it gives out an id and the refusal comes with fetch_send.
  Settlement unsafe = call(
      "fetch", json::object({{"clientConfig",
                              json::object({{"url", server_.url("/echo")},
                                            {"headers", json::Value::array({json::Value::array({"X", "a\r\nB: c"})})}})}}));
  ASSERT_TRUE(unsafe);  // the HTTP layer refuses it before sending
  EXPECT_EQ(call("fetch_send", json::object({{"rid", *unsafe}})).error()["code"], "http.invalid_request");
  // No request was given the id 999 here, so the lookup fails just as it does for a forgotten one.
  EXPECT_EQ(call("fetch_send", json::object({{"rid", 999}})).error()["code"], "http.not_found");
  // Starts as true so that the false below can only have come from invoke.
  bool known = true;
  // The plugin prefix is left out of the message, which names only the command.
  EXPECT_EQ(settled(start("fetch_everything", json::object({}), &known)).error(), "Command fetch_everything not found");
  EXPECT_FALSE(known);
}

}  // namespace
}  // namespace mavren::app
