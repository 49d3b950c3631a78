#include "app/plugins/fetch_plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>

#include "common/text.h"
#include "common/thread.h"
#include "config/command_access.h"
#include "media/installer.h"
#include "net/http.h"

namespace mavren::app {
namespace {

// The page's request as its clientConfig describes it.
struct FetchConfig {
  std::string method = "GET";
  std::string url;
  std::vector<std::vector<std::string>> headers;  // [name, value] pairs
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<std::uint64_t> connect_timeout;  // ms
  std::optional<std::uint32_t> max_redirections;
};

}  // namespace
}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_READER(app::FetchConfig);
expected<app::FetchConfig, Error> Codec<app::FetchConfig>::read(const Value& value) {
  app::FetchConfig c;
  return read_record("struct ClientConfig", value,
                     {defaulted("method", c.method), required("url", c.url), defaulted("headers", c.headers),
                      optional("data", c.data), optional("connectTimeout", c.connect_timeout),
                      optional("maxRedirections", c.max_redirections)})
      .map([&] { return std::move(c); });
}
}  // namespace mavren::json

namespace mavren::app {
namespace {

constexpr std::string_view kCancelledText = "Request cancelled";

void erase_headers(net::Headers& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& field) {
    std::string name = text::ascii_lower(field.first);
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

CommandError http_error(const net::HttpError& error) {
  if (error.kind == net::HttpErrorKind::Cancelled)
    return CommandError::make("http.cancelled", std::string(kCancelledText));
  return CommandError::make("http." + std::string(net::to_string(error.kind)), error.message);
}

json::Value reject_value(const CommandError& error) { return json::write(error); }

}  // namespace

struct FetchState::Transfer {
  std::uint32_t rid = 0;
  std::string method;
  std::string url;  // admitted by the scope, in its parsed form
  net::Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect{0};
  unsigned max_redirects = 0;
  config::UrlScope scope;
  FetchLimits limits;
  std::string user_agent;
  std::function<void()> forget_me;  // drops this request from the state's live ones
  net::CancelToken cancel;

  std::mutex mutex;              // guards the members up to `exited`
  std::condition_variable room;  // the page read on, or the request was stopped
  bool stopped = false;
  std::optional<json::Value> head;      // the answer of fetch_send
  std::optional<CommandError> failure;  // the request ended without a (whole) reply
  std::deque<std::string> pieces;       // body pieces of at most chunk_bytes, not yet read
  std::size_t ahead = 0;                // bytes in `pieces`
  bool ended = false;                   // the whole body has arrived
  Completion head_waiter, piece_waiter; // page calls waiting for the head or the next piece
  std::atomic<bool> exited{false};      // run() has returned
  NamedThread thread;                   // last: joined before the rest goes

  ~Transfer() { stop(); }

  // Answers every waiting call "cancelled" and ends the transfer at once. Any thread but the transfer's.
  void stop() {
    Completion on_head, on_piece;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      stopped = true;
      on_head = std::move(head_waiter);
      on_piece = std::move(piece_waiter);
    }
    room.notify_all();
    cancel.fire();
    auto cancelled = reject_value(CommandError::make("http.cancelled", std::string(kCancelledText)));
    if (on_head) on_head(Settlement(unexpected(cancelled)));
    if (on_piece) on_piece(Settlement(unexpected(cancelled)));
  }

  static json::Value piece_value(std::string_view bytes, bool last) {
    json::Value out = json::Value::array();
    for (unsigned char byte : bytes) out.push_back(static_cast<unsigned>(byte));
    out.push_back(last ? 1 : 0);
    return out;
  }

  // fetch_send: the head now or once it arrives. True when the request is over for the page (a failure).
  bool await_head(Completion done) {
    std::unique_lock lock(mutex);
    if (head) {
      json::Value value = *head;
      lock.unlock();
      done(Settlement(std::move(value)));
      return false;
    }
    return fail_or_wait(lock, head_waiter, std::move(done));
  }

  // fetch_read_body: the next piece now or once it arrives. True when the request is over for the page.
  bool await_piece(Completion done) {
    std::unique_lock lock(mutex);
    if (!pieces.empty()) {
      std::string piece = std::move(pieces.front());
      pieces.pop_front();
      ahead -= piece.size();
      lock.unlock();
      room.notify_all();
      done(Settlement(piece_value(piece, false)));
      return false;
    }
    if (ended) {
      lock.unlock();
      done(Settlement(piece_value({}, true)));
      return true;
    }
    return fail_or_wait(lock, piece_waiter, std::move(done));
  }

  // A call with nothing to answer yet: the request's failure (true: it is over for the page), a refusal when
  // another call already waits in `slot`, else it waits there.
  bool fail_or_wait(std::unique_lock<std::mutex>& lock, Completion& slot, Completion done) {
    const bool over = failure.has_value();
    if (!over && !slot) {
      slot = std::move(done);
      return false;
    }
    auto error =
        reject_value(over ? *failure : CommandError::make("http.busy", "another call already waits on this request"));
    lock.unlock();
    done(Settlement(unexpected(std::move(error))));
    return over;
  }

  void publish_head(const net::ReplyHead& reply, const std::string& final_url) {
    json::Value headers_value = json::Value::array();
    for (const auto& [name, value] : reply.headers) headers_value.push_back(json::Value::array({name, value}));
    json::Value value = json::object({{"status", reply.status},
                                      {"statusText", std::string(media::reason_phrase(reply.status))},
                                      {"headers", std::move(headers_value)},
                                      {"url", final_url},
                                      {"rid", rid}});
    Completion waiter;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      head = value;
      waiter = std::move(head_waiter);
    }
    if (waiter) waiter(Settlement(std::move(value)));
  }

  // A piece of the body from the network: handed to a waiting read, else kept; waits while the page is
  // `ahead_bytes` behind.
  net::SinkVerdict take(const char* data, std::size_t size) {
    Completion waiter;
    std::string first;
    {
      std::unique_lock lock(mutex);
      if (stopped) return net::SinkVerdict::stop();
      for (std::size_t at = 0; at < size; at += limits.chunk_bytes) {
        std::string piece(data + at, std::min(limits.chunk_bytes, size - at));
        ahead += piece.size();
        pieces.push_back(std::move(piece));
      }
      if (piece_waiter) {
        waiter = std::move(piece_waiter);
        first = std::move(pieces.front());
        pieces.pop_front();
        ahead -= first.size();
      }
    }
    if (waiter) waiter(Settlement(piece_value(first, false)));
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return stopped || ahead < limits.ahead_bytes; });
    return stopped ? net::SinkVerdict::stop() : net::SinkVerdict::go();
  }

  void finish() {
    Completion waiter;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      ended = true;
      if (pieces.empty()) waiter = std::move(piece_waiter);
    }
    // Forgotten before the page hears of it, so that a call made on the answer finds it gone.
    if (waiter) {
      forget_me();
      waiter(Settlement(piece_value({}, true)));
    }
  }

  void fail(CommandError error) {
    Completion on_head, on_piece;
    {
      std::lock_guard lock(mutex);
      if (stopped) return;
      failure = error;
      on_head = std::move(head_waiter);
      on_piece = std::move(piece_waiter);
    }
    auto value = reject_value(error);
    if (on_head || on_piece) forget_me();
    if (on_head) on_head(Settlement(unexpected(value)));
    if (on_piece) on_piece(Settlement(unexpected(value)));
  }

  void run() {
    perform();
    exited = true;
  }

  void perform() {
    auto client = net::HttpClient::create({user_agent, {}});
    if (!client) return fail(http_error(client.error()));
    std::string current = url;
    unsigned followed = 0;
    for (;;) {
      net::Request request;
      request.method = method;
      request.url = current;
      request.headers = headers;
      if (body) request.body = net::BodySource::from_string(*body);
      request.timeouts.connect = connect;
      request.max_redirects = 0;  // every hop is judged here
      request.max_reply_bytes = limits.max_body_bytes;
      request.cancel = cancel;
      std::optional<std::string> location;
      int status = 0;
      net::ReplySink sink;
      sink.on_head = [&](const net::ReplyHead& reply) {
        if (max_redirects > 0 && net::is_redirect(reply.status)) {
          if (auto target = net::find_header(reply.headers, "Location")) {
            location = std::move(target);
            status = reply.status;
            return net::SinkVerdict::stop();
          }
        }
        publish_head(reply, current);
        return net::SinkVerdict::go();
      };
      sink.on_data = [&](const char* data, std::size_t size) { return take(data, size); };
      auto reply = (*client)->perform(request, &sink);
      if (!reply) return fail(http_error(reply.error()));
      if (!location) return finish();
      if (++followed > max_redirects) return fail(CommandError::make("http.redirect", "too many redirects"));
      auto next = config::check_fetch_redirect(scope, current, *location);
      if (!next) return fail(CommandError::make("http.url_not_allowed", next.error()));
      // As browsers do: a 303, and a 301/302 answering a POST, go on as a GET without the body.
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
        erase_headers(headers, {"content-type", "content-length", "content-encoding", "content-language"});
      }
      // Credentials go to the origin they were given for only.
      auto from = config::parse_url(current);
      auto to = config::parse_url(*next);
      if (!from || !to || from->scheme != to->scheme || from->host != to->host || from->port != to->port)
        erase_headers(headers, {"authorization", "cookie", "proxy-authorization"});
      current = std::move(*next);
    }
  }
};

FetchState::FetchState(std::string user_agent, FetchLimits limits)
    : user_agent_(std::move(user_agent)), limits_(limits) {}

FetchState::~FetchState() {
  std::map<std::uint32_t, std::shared_ptr<Transfer>> live;
  std::vector<std::shared_ptr<Transfer>> retired;
  {
    std::lock_guard lock(mutex_);
    live.swap(live_);
    retired.swap(retired_);
  }
  for (auto& [rid, transfer] : live) transfer->stop();
  // Each goes with its last reference here: stopped, then joined.
}

std::size_t FetchState::live_requests() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void FetchState::forget(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = live_.find(rid);
  if (it == live_.end()) return;
  retired_.push_back(std::move(it->second));
  live_.erase(it);
}

void FetchState::reap() {
  std::vector<std::shared_ptr<Transfer>> ended;
  {
    std::lock_guard lock(mutex_);
    auto split = std::stable_partition(retired_.begin(), retired_.end(), [](const auto& t) { return !t->exited; });
    std::move(split, retired_.end(), std::back_inserter(ended));
    retired_.erase(split, retired_.end());
  }
  // Their threads have returned: the joins are immediate.
}

std::shared_ptr<FetchState::Transfer> FetchState::find(CallContext& call, std::uint32_t& rid) {
  auto taken = arg<std::uint32_t>("rid").take(call);
  if (!taken) {
    call.reject(json::Value(taken.error()));
    return nullptr;
  }
  rid = *taken;
  {
    std::lock_guard lock(mutex_);
    if (auto it = live_.find(rid); it != live_.end()) return it->second;
  }
  call.reject(reject_value(CommandError::make("http.not_found", "resource id " + std::to_string(rid) + " is invalid")));
  return nullptr;
}

void FetchState::fetch(CallContext call, const config::UrlScope& scope) {
  auto config = arg<FetchConfig>("clientConfig").take(call);
  if (!config) return call.reject(json::Value(config.error()));
  auto admitted = config::check_fetch_url(scope, config->url);
  if (!admitted) return call.reject(reject_value(CommandError::make("http.url_not_allowed", admitted.error())));

  auto transfer = std::make_shared<Transfer>();
  for (auto& pair : config->headers) {
    if (pair.size() != 2)
      return call.reject(reject_value(CommandError::make("http.invalid_request", "a header is a [name, value] pair")));
    transfer->headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  for (char& c : config->method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  transfer->method = std::move(config->method);
  transfer->url = std::move(*admitted);
  if (config->data) transfer->body = std::string(config->data->begin(), config->data->end());
  transfer->connect = std::chrono::milliseconds(config->connect_timeout.value_or(0));
  transfer->max_redirects = config->max_redirections.value_or(limits_.default_redirects);
  transfer->scope = scope;
  transfer->limits = limits_;
  transfer->user_agent = user_agent_;
  std::uint32_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    rid = ++last_rid_;
    live_.emplace(rid, transfer);
  }
  transfer->rid = rid;
  transfer->forget_me = [this, rid] { forget(rid); };
  Transfer* raw = transfer.get();
  transfer->thread = NamedThread("page-fetch", [raw] { raw->run(); });
  call.resolve(json::Value(rid));
}

bool FetchState::invoke(CallContext call, const config::UrlScope& scope) {
  reap();
  const std::string_view command = std::string_view(call.name).substr(kHttpCommandPrefix.size());
  if (command == "fetch") {
    fetch(std::move(call), scope);
    return true;
  }
  const bool send = command == "fetch_send", read = command == "fetch_read_body";
  const bool cancel = command == "fetch_cancel" || command == "fetch_cancel_body";
  if (!send && !read && !cancel) {
    call.reject(json::Value(config::command_not_found_text(call.name)));
    return false;
  }
  std::uint32_t rid = 0;
  auto transfer = find(call, rid);
  if (!transfer) return true;
  if (cancel) {
    forget(rid);
    transfer->stop();
    call.resolve(json::Value(nullptr));
  } else if (send ? transfer->await_head(std::move(call.done)) : transfer->await_piece(std::move(call.done))) {
    forget(rid);
  }
  return true;
}

}  // namespace mavren::app
