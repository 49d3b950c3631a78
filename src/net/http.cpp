/*
 * Sends one HTTP request at a time over a libcurl easy handle driven through a multi handle, so
 * that a cancel can wake the wait. HttpClient::perform refuses bad requests first, then sets the
 * options, runs the loop and turns the outcome into a Reply or an HttpError. While the loop runs,
 * curl calls back into functions that share one Transfer on perform's stack. A callback that ends
 * the transfer leaves its reason there, and perform reads that before curl's own result code.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

namespace mavren::net {
namespace {

// Folds A-Z only and ignores the locale, so bytes of UTF-8 text pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Strips CR and LF at the end only, where curl's header lines carry them. The result points into
// the caller's storage and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::mutex g_test_ca_mutex;
std::filesystem::path g_test_ca_file;  // guarded by g_test_ca_mutex

// call_once makes concurrent first callers wait until the set-up has finished. Both create() and
// the address check come through here, as either may be the first use of curl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message)}; }

// Asked only when no callback recorded a failure of its own. Codes not listed, such as a partial
// body or an empty reply, count as Receive.
HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpErrorKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
      return HttpErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::Redirect;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_SEND_FAIL_REWIND:
      return HttpErrorKind::Send;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
      return HttpErrorKind::Client;
    default:
      return HttpErrorKind::Receive;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

}  // namespace

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first match wins when a name repeats. An empty value is returned as an empty string, which
// differs from none.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also matches the terminating NUL of its string, so a zero byte would pass as a token
    // character without this second test.
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  // "[::1]" becomes "::1", the form inet_pton reads.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string_view to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest: return "invalid_request";
    case HttpErrorKind::Client: return "client";
    case HttpErrorKind::Resolve: return "resolve";
    case HttpErrorKind::Connect: return "connect";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Send: return "send";
    case HttpErrorKind::Receive: return "receive";
    case HttpErrorKind::Redirect: return "redirect";
    case HttpErrorKind::TooLarge: return "too_large";
    case HttpErrorKind::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "client";
}

// create() copies the path, so clients that already exist keep the bundle they were built with.
void set_test_ca_file(const std::filesystem::path& file) {
  std::lock_guard lock(g_test_ca_mutex);
  g_test_ca_file = file;
}

// ---- CancelToken ----

struct CancelToken::State {
  std::mutex mutex;  // guards fired and wakers
  bool fired = false;
  // Also used only under the mutex. It is raised before use, so the first id is 1.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> wakers;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

// Wakers run while the lock is held, so detach() cannot return in the middle of one. After
// detach() the waker no longer runs, and whatever it points to may be destroyed.
void CancelToken::fire() const {
  std::lock_guard lock(state_->mutex);
  // Makes each registered waker run at most once, however many threads fire.
  if (state_->fired) return;
  state_->fired = true;
  for (auto& [id, wake] : state_->wakers) wake();
}

bool CancelToken::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

// The test and the registration share one lock, so a fire() cannot slip between them unnoticed. A
// waker called at once is still stored, which gives the caller an id to detach as usual; fire()
// will not call it again.
std::uint64_t CancelToken::on_fire(std::function<void()> wake) const {
  std::lock_guard lock(state_->mutex);
  if (state_->fired) wake();
  std::uint64_t id = ++state_->next_id;
  state_->wakers.emplace(id, std::move(wake));
  return id;
}

void CancelToken::detach(std::uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->wakers.erase(id);
}

// ---- BodySource, ReplyHead ----

BodySource BodySource::from_string(std::string body) {
  auto data = std::make_shared<std::string>(std::move(body));
  // Shared by read and rewind, and by copies of the BodySource too, so a copy goes on where the
  // other stopped unless it is rewound.
  auto pos = std::make_shared<std::size_t>(0);
  BodySource source;
  source.length = data->size();
  source.read = [data, pos](char* buffer, std::size_t capacity) -> expected<std::size_t, std::string> {
    // For a 10-byte body and a capacity of 4 the calls give 4, 4, 2 and then 0, which marks the
    // end.
    std::size_t n = std::min(capacity, data->size() - *pos);
    std::memcpy(buffer, data->data() + *pos, n);
    *pos += n;
    return n;
  };
  source.rewind = [pos] {
    *pos = 0;
    return true;
  };
  return source;
}

std::optional<std::uint64_t> ReplyHead::content_length() const {
  auto value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  std::string_view text = trim(*value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "12a" stops early, "-1" is no unsigned value, and one past 64
  // bits reports an error. All of them count as no declared length.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// ---- HttpClient ----

struct HttpClient::Impl {
  ClientOptions options;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;

  // Either handle can be null when create() failed halfway. The easy handle goes first, as libcurl
  // asks, and the multi handle then closes the connections it kept for reuse.
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

namespace {

// The state of one perform() shared with curl's callbacks.
struct Transfer {
  // Borrowed from the caller of perform(), like the sink, and used only while that call runs.
  const Request* request = nullptr;
  CURL* easy = nullptr;
  // Null means the body is collected in reply.body.
  ReplySink* sink = nullptr;
  Reply reply;
  ReplyHead head;          // of the reply being received
  bool head_done = false;  // the final head went to the sink
  bool following = false;  // redirects are followed
  // Counts the body bytes handed to write_cb, including the piece being judged.
  std::uint64_t received = 0;
  // Why a callback ended the transfer; curl's own code is then only the symptom.
  std::optional<HttpError> failure;
  bool stopped = false;  // a sink asked to stop: the reply stands as a success
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the text before curl_free releases it, and lowers it so that callers can compare with
// plain literals.
std::optional<std::string> scheme_of(CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  std::string lower(scheme);
  curl_free(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  return lower;
}

// The flags libcurl parses a request's address with; parsed so, the handle is handed to the transfer itself.
constexpr unsigned kRequestUrlFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
// The flags libcurl resolves a redirect's Location with, against the address fetched before.
constexpr unsigned kLocationFlags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;

// Plain http (or a scheme libcurl guessed as such) to a host that is not this computer's.
bool plain_to_another_host(CURLU* url) {
  // An address with no readable scheme compares unequal as well, and answers false.
  if (scheme_of(url) != "http") return false;
  char* host = nullptr;
  // A host that cannot be read counts as another computer, so the request is refused.
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) != CURLUE_OK) return true;
  bool loopback = is_loopback_host(host);
  curl_free(host);
  return !loopback;
}

// The address being fetched now, parsed; none when curl cannot tell it.
Url current_url(CURL* easy) {
  char* current = nullptr;
  // The string belongs to the easy handle, so it is parsed here but not freed.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || current == nullptr) return nullptr;
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK) return nullptr;
  return url;
}

// True when following `location` from the address being fetched now would leave https for plain http. The
// location is resolved against the current address as curl will resolve it (relative forms keep the scheme).
bool is_downgrade(CURL* easy, const std::string& location) {
  Url url = current_url(easy);
  if (!url || scheme_of(url.get()) != "https") return false;
  // Setting a location on a filled handle resolves it: from an https address, "/next" stays https
  // and gives false, while a full http address replaces the scheme and gives true.
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  return scheme_of(url.get()) == "http";
}

// True when following `location` would send the request in clear to another computer; a location that cannot
// be resolved counts as doing so.
bool leaves_loopback(CURL* easy, const std::string& location) {
  Url url = current_url(easy);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), kLocationFlags) != CURLUE_OK) return true;
  return plain_to_another_host(url.get());
}

// Closes the final head, whichever of header_cb, write_cb or perform() gets there first. They test
// head_done beforehand, and it is set at once here, so on_head runs at most once.
SinkVerdict finish_head(Transfer& t) {
  t.head_done = true;
  // Copied before any verdict, so a sink that stops on the head still gets its status and headers
  // answered.
  t.reply.status = t.head.status;
  t.reply.headers = t.head.headers;
  if (t.request->max_reply_bytes) {
    auto declared = t.head.content_length();
    // With a limit of 100, a declared 100 passes and 101 fails before any body arrives. HEAD is
    // exempt because it declares the length of a body that is not sent.
    if (declared && *declared > *t.request->max_reply_bytes && t.request->method != "HEAD") {
      // Recorded before the verdict is returned, because apply() keeps an existing failure and
      // would otherwise report Receive.
      t.failure = error(HttpErrorKind::TooLarge, "reply body too large");
      return SinkVerdict::fail("reply body too large");
    }
  }
  if (t.sink && t.sink->on_head) return t.sink->on_head(t.head);
  return SinkVerdict::go();
}

// Applies a verdict: true when the transfer goes on.
bool apply(Transfer& t, const SinkVerdict& verdict) {
  switch (verdict.action) {
    case SinkVerdict::Action::Continue:
      return true;
    case SinkVerdict::Action::Stop:
      // Returning false makes curl report an error, but perform() looks at this flag first and
      // answers the reply as a success.
      t.stopped = true;
      return false;
    case SinkVerdict::Action::Fail:
      if (!t.failure) t.failure = error(HttpErrorKind::Receive, verdict.message);
      return false;
  }
  return false;
}

// Gets one complete header line per call. A status line starts a new head, a blank line ends it,
// and other lines add a field. Any return value other than n makes curl end the transfer.
std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new reply: a 1xx interim or a redirect came before it.
      t.head = ReplyHead{};
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        // In "HTTP/1.1 204 No Content" the space is at index 8, so the three characters from 9
        // give 204. "HTTP/2 200" works the same way, and unreadable digits leave 0.
        std::string_view code = line.substr(space + 1, 3);
        int status = 0;
        std::from_chars(code.data(), code.data() + code.size(), status);
        t.head.status = status;
      }
      return n;
    }
    std::string_view content = trim(line);
    if (content.empty()) {
      int status = t.head.status;
      // An interim reply such as 100 is not shown to the sink; the next status line clears its
      // head.
      if (status >= 100 && status < 200) return n;
      // A followed redirect is checked and left to curl, without reaching the sink. One without a
      // Location leads nowhere, so it falls through and is delivered as the final reply.
      if (t.following && is_redirect(status)) {
        if (auto location = find_header(t.head.headers, "Location")) {
          if (!t.request->allow_https_to_http_redirect && is_downgrade(t.easy, *location)) {
            t.failure = error(HttpErrorKind::Redirect, "redirect from https to http refused");
            return 0;
          }
          if (t.request->plain_http_to_loopback_only && leaves_loopback(t.easy, *location)) {
            t.failure = error(HttpErrorKind::Redirect, "redirect to plain http on another computer refused");
            return 0;
          }
          return n;
        }
      }
      // curl also passes trailers after a chunked body through this callback. head_done keeps
      // their blank line from delivering the head again.
      if (!t.head_done && !apply(t, finish_head(t))) return 0;
      return n;
    }
    auto colon = content.find(':');
    if (colon != std::string_view::npos) {
      // Splits at the first colon only, so a value such as "10:30" keeps its own.
      t.head.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                  std::string(trim(content.substr(colon + 1))));
    }
    return n;
  } catch (...) {
    // Whatever is thrown above, by a sink too, must stop here, as an exception may not unwind
    // through curl's C code.
    t.failure = error(HttpErrorKind::Client, "out of memory");
    return 0;
  }
}

std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    if (!t.head_done && !apply(t, finish_head(t))) return 0;
    // curl may call with no bytes for an empty body. Returning 0 equals the count given and so is
    // no error.
    if (n == 0) return 0;
    t.received += n;
    // Catches replies that declared no length. With a limit of 10 and two pieces of 6, the second
    // raises the count to 12 and is refused before the sink sees it.
    if (t.request->max_reply_bytes && t.received > *t.request->max_reply_bytes) {
      t.failure = error(HttpErrorKind::TooLarge, "reply body too large");
      return 0;
    }
    if (t.sink) {
      // A sink without on_data drops the body, which then appears nowhere in the Reply.
      if (t.sink->on_data && !apply(t, t.sink->on_data(data, n))) return 0;
    } else {
      t.reply.body.append(data, n);
    }
    return n;
  } catch (...) {
    t.failure = error(HttpErrorKind::Client, "out of memory");
    return 0;
  }
}

std::size_t read_cb(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    auto got = t.request->body->read(buffer, size * count);
    if (!got) {
      t.failure = error(HttpErrorKind::Send, got.error());
      // Returning 0 would instead tell curl that the body had ended.
      return CURL_READFUNC_ABORT;
    }
    // The clamp stops a source that reports more than the capacity from making curl read past its
    // buffer.
    return std::min(*got, size * count);
  } catch (...) {
    t.failure = error(HttpErrorKind::Send, "request body failed");
    return CURL_READFUNC_ABORT;
  }
}

int seek_cb(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  // Only a restart from the first byte is possible. CANTSEEK leaves curl free to find another way,
  // while FAIL below ends the transfer.
  if (offset != 0 || origin != SEEK_SET || !t.request->body->rewind) return CURL_SEEKFUNC_CANTSEEK;
  try {
    return t.request->body->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  } catch (...) {
    return CURL_SEEKFUNC_FAIL;
  }
}

// Runs once the connection of each request (the first and every redirect's) stands, before a byte of the
// request is written: a plain-http request under the loopback rule must have reached this computer.
int prereq_cb(void* user, char* peer, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  Url url = current_url(t.easy);
  if (url && scheme_of(url.get()) == "https") return CURL_PREREQFUNC_OK;
  // peer is the numeric address actually connected to, so a local-looking name that resolved
  // elsewhere, or a proxy, is noticed here.
  if (peer != nullptr && is_loopback_host(peer)) return CURL_PREREQFUNC_OK;
  t.failure = error(HttpErrorKind::InvalidRequest, "plain http to another computer refused");
  return CURL_PREREQFUNC_ABORT;
}

// Methods are case-sensitive, so "get" is refused.
bool known_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "POST" || m == "DELETE" || m == "PATCH";
}

// The scheme must be written out: without "://" the address is refused before libcurl could guess
// one.
bool http_scheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  return iequals(scheme, "http") || iequals(scheme, "https");
}

}  // namespace

bool is_plain_http_to_another_host(std::string_view url) {
  global_init();
  Url parsed(curl_url());
  const std::string text(url);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), kRequestUrlFlags) != CURLUE_OK) {
    return false;
  }
  return plain_to_another_host(parsed.get());
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is incomplete in the header, where unique_ptr could not delete it.
HttpClient::~HttpClient() = default;

expected<std::unique_ptr<HttpClient>, HttpError> HttpClient::create(ClientOptions options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // A bundle given in the options wins over the test-wide one.
  if (impl->options.ca_file.empty()) {
    std::lock_guard lock(g_test_ca_mutex);
    impl->options.ca_file = g_test_ca_file;
  }
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  // If only one handle was made, Impl's destructor releases it.
  if (!impl->easy || !impl->multi) return unexpected(error(HttpErrorKind::Client, "failed to set up libcurl"));
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// Refuses whatever it can before touching the handles. The handles belong to the client, so a
// second call must not start while one runs.
expected<Reply, HttpError> HttpClient::perform(const Request& request, ReplySink* sink) {
  if (!known_method(request.method)) return unexpected(error(HttpErrorKind::InvalidRequest, "unsupported method"));
  if (!http_scheme(request.url)) {
    return unexpected(error(HttpErrorKind::InvalidRequest, "only http and https addresses are allowed"));
  }
  for (const auto& [name, value] : request.headers) {
    if (!is_header_token(name)) return unexpected(error(HttpErrorKind::InvalidRequest, "invalid header name"));
    if (!is_safe_header_value(value)) {
      return unexpected(error(HttpErrorKind::InvalidRequest, "invalid header value"));
    }
  }
  if (request.body && !request.body->read) {
    return unexpected(error(HttpErrorKind::InvalidRequest, "request body without a reader"));
  }
  if (request.cancel.fired()) return unexpected(error(HttpErrorKind::Cancelled, "request cancelled"));
  // Parsed here as the transfer would, and handed to it: what is checked is what is connected to.
  Url url(curl_url());
  if (!url) return unexpected(error(HttpErrorKind::Client, "out of memory"));
  if (curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), kRequestUrlFlags) != CURLUE_OK) {
    return unexpected(error(HttpErrorKind::InvalidRequest, "the address does not parse"));
  }
  if (request.plain_http_to_loopback_only && plain_to_another_host(url.get())) {
    return unexpected(error(HttpErrorKind::InvalidRequest, "plain http to another computer refused"));
  }

  CURL* h = impl_->easy;
  // Drops every option of the previous request, including its pointers to a Transfer that no
  // longer exists, but keeps open connections for reuse.
  curl_easy_reset(h);
  // The callbacks hold its address, so the handle must leave the multi handle before this function
  // returns.
  Transfer t;
  t.request = &request;
  t.sink = sink;
  t.easy = h;
  t.following = request.max_redirects > 0;

  Slist headers;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    // Appending usually returns the same first node. Without the release, reset() would free the
    // very list it is about to hold.
    headers.release();
    headers.reset(next);
    return true;
  };
  // A name with a colon and no value tells curl to leave out the header it would add itself.
  bool ok = append("Expect:");
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Length") || iequals(name, "Expect")) continue;
    // "Name;" is curl's way of sending a header with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!ok) return unexpected(error(HttpErrorKind::Client, "out of memory"));

  bool set = true;
  // Once one option fails the rest are skipped, and the result is tested once below.
  // curl_easy_setopt is variadic, so each value must already have the exact type curl reads, hence
  // the long and curl_off_t casts.
  auto opt = [&](CURLoption option, auto value) { set = set && curl_easy_setopt(h, option, value) == CURLE_OK; };
  opt(CURLOPT_CURLU, url.get());
  // Keeps curl from using signals for time-outs, which would disturb other threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // curl's own check backs up the one in header_cb for a request that starts on https.
  bool https_only = request.https_redirects_only ||
                    (!request.allow_https_to_http_redirect && request.url.size() >= 6 &&
                     iequals(std::string_view(request.url).substr(0, 6), "https:"));
  // A request that starts on plain http may still use both schemes, so a later step from https
  // back to http is left to header_cb to refuse.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  opt(CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  opt(CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // Keep the method on 301/302/303 for PUT and POST as a browser-independent client would.
  opt(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  opt(CURLOPT_HTTPHEADER, headers.get());
  if (!impl_->options.user_agent.empty()) opt(CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
  if (!impl_->options.ca_file.empty()) opt(CURLOPT_CAINFO, impl_->options.ca_file.c_str());
  opt(CURLOPT_HEADERFUNCTION, &header_cb);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, &write_cb);
  opt(CURLOPT_WRITEDATA, &t);
  if (request.plain_http_to_loopback_only) {
    opt(CURLOPT_PREREQFUNCTION, &prereq_cb);
    opt(CURLOPT_PREREQDATA, &t);
  }
  if (request.timeouts.connect.count() > 0) {
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  }
  if (request.timeouts.total.count() > 0) opt(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  if (request.timeouts.idle.count() > 0) {
    // Rounds up: 1500 ms gives 2 seconds and 1 ms gives 1. Rounding down would turn 500 ms into 0,
    // which switches the check off.
    long seconds = static_cast<long>((request.timeouts.idle.count() + 999) / 1000);
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (request.max_reply_bytes) {
    // curl_off_t is signed, so a limit above INT64_MAX is lowered to it instead of turning
    // negative.
    opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                       *request.max_reply_bytes, static_cast<std::uint64_t>(INT64_MAX))));
  }

  const std::string& m = request.method;
  // Tested first, so a body given with HEAD is not sent.
  if (m == "HEAD") {
    opt(CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    opt(CURLOPT_READFUNCTION, &read_cb);
    opt(CURLOPT_READDATA, &t);
    opt(CURLOPT_SEEKFUNCTION, &seek_cb);
    opt(CURLOPT_SEEKDATA, &t);
    auto length = static_cast<curl_off_t>(request.body->length);
    if (m == "POST") {
      opt(CURLOPT_POST, 1L);
      opt(CURLOPT_POSTFIELDSIZE_LARGE, length);
    } else {
      opt(CURLOPT_UPLOAD, 1L);
      opt(CURLOPT_INFILESIZE_LARGE, length);
      // An upload goes out as PUT by itself; for a method such as PATCH only the word in the
      // request line is replaced.
      if (m != "PUT") opt(CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // Bigger buffers than the default 64 KiB move bulk uploads with fewer calls.
    opt(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  } else if (m == "POST") {
    opt(CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS, which uses it to decide how much to copy.
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    opt(CURLOPT_COPYPOSTFIELDS, "");
  } else if (m != "GET") {
    opt(CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!set) return unexpected(error(HttpErrorKind::Client, "failed to set up the request"));

  CURLM* multi = impl_->multi;
  // From here on the loop leaves by break, not return, so that the waker and the handle are both
  // taken off again below.
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    return unexpected(error(HttpErrorKind::Client, "failed to start the request"));
  }
  // curl_multi_wakeup may be called from another thread. If the token fired just before this, the
  // waker runs at once and the loop's first test sees it.
  std::uint64_t waker = request.cancel.on_fire([multi] { curl_multi_wakeup(multi); });

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    if (request.cancel.fired()) {
      cancelled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // Stands for a failure of the multi interface itself, and kind_of() turns it into Client.
      result = CURLE_FAILED_INIT;
      break;
    }
    // Only one handle was added, so nothing running means this transfer has ended and its result
    // is waiting in the message queue.
    if (running == 0) {
      int left = 0;
      result = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        // The result is copied now because the message is gone once the handle is removed.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    // Returns early on socket activity, on curl's own timers or on a wake-up. Passing the full
    // second is no error; the loop just goes round again.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // Must come before the client can be destroyed, as the waker holds the raw multi handle.
  request.cancel.detach(waker);
  // Also needed for the next call, since curl refuses to add a handle that is still attached.
  curl_multi_remove_handle(multi, h);

  // The order matters: a cancel wins, then a sink's stop, then a callback's own reason. Only after
  // those does curl's code count, since an aborting callback shows up there as a mere write or
  // abort error.
  if (cancelled) return unexpected(error(HttpErrorKind::Cancelled, "request cancelled"));
  if (t.stopped) return std::move(t.reply);
  if (t.failure) return unexpected(std::move(*t.failure));
  if (result != CURLE_OK) return unexpected(error(kind_of(result), curl_easy_strerror(result)));
  // A reply without a body (204, HEAD) never called write_cb.
  if (!t.head_done) {
    SinkVerdict verdict = finish_head(t);
    // apply() gives false for Stop or Fail only, and Fail sets t.failure, so there is a value to
    // read once a stop is ruled out.
    if (!apply(t, verdict) && !t.stopped) return unexpected(std::move(*t.failure));
  }
  // The explicit move is needed because a member of a local is not moved on return by itself, and
  // the body may be large.
  return std::move(t.reply);
}

}  // namespace mavren::net
