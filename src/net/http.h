// The HTTP layer: one small client over libcurl for every outgoing request of the client (uploads, downloads,
// the reachability probe, sign-in).
//
// What it guarantees to every caller:
//  - only http and https are spoken, for redirects too, and a redirect from https to plain http is refused
//    unless the request allows it;
//  - no error text and no log record holds the request's address (pre-signed addresses carry their signature in
//    the query), its headers or its body: errors are the fixed texts of the error kind or curl's generic text for
//    the failure, never curl's detailed message, which can name the host and path;
//  - request bodies are pulled from a BodySource and replies may be pushed into a ReplySink as they arrive, so a
//    transfer of any size holds no more than a chunk in memory;
//  - a CancelToken fired from any thread ends the transfer at once (the waiting transfer is woken, it does not
//    poll);
//  - header names and values are checked before anything is sent: a name that is not an HTTP token or a value
//    with CR, LF or NUL refuses the request, so a caller's data cannot add headers or split the request;
//  - the address is parsed once, by libcurl's own parser, and that parse is what the transfer uses: a check
//    made on it judges the host that is connected to.
//
// Threads: perform() blocks its calling thread until the transfer ends; call it from the runtime's blocking pool
// (Runtime::spawn_blocking) or a thread of one's own, never from the main loop or a worker. One HttpClient runs
// one transfer at a time; CancelToken::fire may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mavren::net {

// Header fields in the order sent or received; names keep their spelling, and a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (ASCII case-insensitive), or none.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// True for a name made only of HTTP token characters (RFC 9110), at least one.
bool is_header_token(std::string_view name);
// True when `value` holds no CR, LF or NUL.
bool is_safe_header_value(std::string_view value);

// True for a host of this computer: "localhost" (any case), an IPv4 address in 127.0.0.0/8 in dotted form, or
// ::1 (with or without brackets). Names that merely resolve to such an address do not count.
bool is_loopback_host(std::string_view host);

// True when a transfer would read `url` as plain http (in any case; a missing scheme counts as http, as
// libcurl guesses it) to a host that is not is_loopback_host, judged on the host libcurl's parser takes from
// the address. An address that does not parse gives false: perform() refuses it before sending anything.
bool is_plain_http_to_another_host(std::string_view url);

enum class HttpErrorKind {
  InvalidRequest,  // bad method, address that does not parse, scheme other than http(s), unsafe header
  Client,          // the client could not be set up (libcurl refused an option, out of memory)
  Resolve,         // host name could not be resolved
  Connect,         // TCP connection failed or the connect time-out passed
  Tls,             // TLS handshake or certificate check failed
  Timeout,         // the total or the idle time-out passed
  Send,            // sending the request failed, including a body source that failed
  Receive,         // receiving the reply failed, including a reply sink that failed
  Redirect,        // too many redirects, a redirect to a scheme other than http(s), or from https to http
  TooLarge,        // the reply body passed max_reply_bytes
  Cancelled,       // the request's CancelToken was fired
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Client;
  // A description without the address, the headers or the body of the request: curl's generic text for the
  // failure (for example "Couldn't resolve host name", "Timeout was reached"), or the text a BodySource or
  // ReplySink failed with.
  std::string message;
};

// "invalid_request", "client", "resolve", ... for logs and tests.
std::string_view to_string(HttpErrorKind kind);

// A status that sends the client elsewhere through its Location header (301, 302, 303, 307, 308).
bool is_redirect(int status);

// A cancellation handle shared by copies. fire() is one-way: the first call cancels, later ones do nothing;
// every transfer running under any copy ends at once with HttpErrorKind::Cancelled. Letting go of a copy does
// not fire it. Any thread.
class CancelToken {
 public:
  CancelToken();
  void fire() const;
  bool fired() const;
  // Calls `wake` (at once if already fired) when the token fires; the returned id detaches it again. For the
  // transfer loop and for anything else that must stop waiting when a token fires. `wake` runs on the firing
  // thread under the token's lock: it must only signal, never block or call back into the token.
  std::uint64_t on_fire(std::function<void()> wake) const;
  void detach(std::uint64_t id) const;
  // True when both are copies of one handle.
  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The request body, pulled in chunks by the client as it sends.
struct BodySource {
  // Exact number of bytes `read` will give in total; sent as Content-Length.
  std::uint64_t length = 0;
  // Fills at most `capacity` bytes of `buffer` and returns the count (0 only at the end), or a failure text
  // that ends the transfer with HttpErrorKind::Send. Runs on the thread of perform().
  std::function<expected<std::size_t, std::string>(char* buffer, std::size_t capacity)> read;
  // Starts the body over, for a redirect that resends it. Without it such a redirect fails.
  std::function<bool()> rewind;

  // A body held in memory (small bodies: forms, JSON).
  static BodySource from_string(std::string body);
};

struct Timeouts {
  // Zero means none.
  std::chrono::milliseconds connect{0};  // to establish the connection (TCP and TLS)
  std::chrono::milliseconds total{0};    // the whole transfer, connecting included
  // The longest stretch in which no byte moves either way; the clock restarts on every byte. Whole seconds
  // (rounded up) are what libcurl can measure.
  std::chrono::milliseconds idle{0};
};

struct Request {
  std::string method = "GET";  // GET, HEAD, PUT, POST, DELETE, PATCH
  std::string url;             // http:// or https://
  // Sent in order after the client's own. A User-Agent here replaces the client's. Content-Length and Expect
  // are the layer's: given ones are left out (the length comes from the body, and "Expect: 100-continue" is
  // never sent, to save a round trip).
  Headers headers;
  std::optional<BodySource> body;
  Timeouts timeouts;
  // Redirects followed (301, 302, 303, 307, 308); 0 answers the redirect itself.
  unsigned max_redirects = 10;
  // Redirects may lead to https addresses only (downloads that must not fall back to plain http).
  bool https_redirects_only = false;
  // A redirect from an https address to a plain http one fails with HttpErrorKind::Redirect before anything is
  // sent to it, so a body, a credential or a secret in the address never leaves in clear. Only a caller that
  // must follow such a redirect sets this.
  bool allow_https_to_http_redirect = false;
  // For requests that carry a secret: plain http only to this computer. A plain-http address or redirect
  // target whose host is not is_loopback_host fails with InvalidRequest (Redirect for a redirect) before
  // anything is sent to it, and so does a plain-http request whose connection reaches another computer's
  // address all the same (a proxy, say): the connected peer is checked before the request is written.
  bool plain_http_to_loopback_only = false;
  // Reply body larger than this ends with HttpErrorKind::TooLarge (a declared larger Content-Length before any
  // byte is taken). None: no limit.
  std::optional<std::uint64_t> max_reply_bytes;
  CancelToken cancel;
};

// The reply's status and headers, as delivered to a ReplySink before the body.
struct ReplyHead {
  int status = 0;
  Headers headers;
  // The declared Content-Length, when there is one.
  std::optional<std::uint64_t> content_length() const;
};

// What a ReplySink says about a head or a chunk.
struct SinkVerdict {
  enum class Action { Continue, Stop, Fail };
  Action action = Action::Continue;
  std::string message;  // the failure text, for Fail

  static SinkVerdict go() { return {}; }
  // End the transfer now; perform() answers the reply (with the body read so far) as a success.
  static SinkVerdict stop() { return {Action::Stop, {}}; }
  // End the transfer now; perform() fails with HttpErrorKind::Receive and `text`.
  static SinkVerdict fail(std::string text) { return {Action::Fail, std::move(text)}; }
};

// Receives the final reply (redirect replies are not delivered) as it arrives, on the thread of perform().
struct ReplySink {
  // Called once, when the final head is complete and before any byte of its body.
  std::function<SinkVerdict(const ReplyHead&)> on_head;
  // Called for every non-empty piece of the body.
  std::function<SinkVerdict(const char* data, std::size_t size)> on_data;
};

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;  // empty when a ReplySink took the body
};

struct ClientOptions {
  std::string user_agent;  // sent unless the request has its own User-Agent header
  // Extra trust for tests: a PEM bundle used instead of the system's. Empty: the system's, or the one given
  // to set_test_ca_file.
  std::filesystem::path ca_file;
};

// Tests only: every client built afterwards without its own ca_file trusts this bundle (a throw-away CA of a
// loopback server) instead of the system's; an empty path restores the system's. Any thread.
void set_test_ca_file(const std::filesystem::path& file);

class HttpClient {
 public:
  // Fails with HttpErrorKind::Client when libcurl cannot be set up.
  static expected<std::unique_ptr<HttpClient>, HttpError> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and waits for the reply. Without a sink the body is collected in Reply::body. Connections
  // are reused between calls on one client. Blocks; one call at a time per client.
  expected<Reply, HttpError> perform(const Request& request, ReplySink* sink = nullptr);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mavren::net
