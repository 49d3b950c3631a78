// The page's native HTTP client: the commands "plugin:http|fetch", "fetch_send", "fetch_read_body",
// "fetch_cancel" and "fetch_cancel_body", over the one HTTP layer (net/http.h).
//
//   fetch {clientConfig: {method, url, headers: [[name, value], ...], data: [byte, ...] | null,
//          connectTimeout?: ms, maxRedirections?: n}}       → the request id (a number)
//   fetch_send {rid}         → {status, statusText, headers: [[name, value], ...], url, rid} once the head is in
//   fetch_read_body {rid}    → the next piece of the body as a list of bytes followed by one flag byte: 0 when
//                              more follows, 1 (alone) at the end
//   fetch_cancel {rid}, fetch_cancel_body {rid} → null; the transfer ends at once
//
// Every URL is judged by the call's scope (check_fetch_url) before anything is sent, and every redirect hop
// by check_fetch_redirect before it is followed; the HTTP layer itself follows none. The body is held at most
// a bounded amount ahead of the page (the transfer waits for the page to read on), and a body longer than
// the cap ends the request. Failures are CommandErrors with codes "http.<reason>"; a request that failed, was
// cancelled or was read to its end is forgotten, and its id then answers "http.not_found".
//
// Threads: each request runs on a thread of its own ("page-fetch"), owned and joined by the state. The
// commands may be called from any thread; answers come from the calling thread or the request's thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/frame/command.h"
#include "config/url_scope.h"

namespace mavren::app {

inline constexpr std::string_view kHttpCommandPrefix = "plugin:http|";

struct FetchLimits {
  std::uint64_t max_body_bytes = 64ull << 20;  // a longer body fails the request with "http.too_large"
  std::size_t chunk_bytes = 64 << 10;          // the most one fetch_read_body answers
  std::size_t ahead_bytes = 1 << 20;           // read from the network ahead of the page before waiting
  unsigned default_redirects = 10;             // followed when the page names no maxRedirections
};

// Registered once as a state object; its destruction cancels and joins every request.
class FetchState {
 public:
  explicit FetchState(std::string user_agent, FetchLimits limits = {});
  ~FetchState();
  FetchState(const FetchState&) = delete;
  FetchState& operator=(const FetchState&) = delete;

  // For a name that starts with kHttpCommandPrefix: runs the command under `scope` (the scope of the grants
  // that admitted the call) and answers true; another command name of the plugin is answered "Command {name}
  // not found" and gives false. Any thread.
  bool invoke(CallContext call, const config::UrlScope& scope);

  // Requests still held (running, or with a body not yet read to its end). Any thread.
  std::size_t live_requests() const;

  struct Transfer;

 private:
  void fetch(CallContext call, const config::UrlScope& scope);
  std::shared_ptr<Transfer> find(CallContext& call, std::uint32_t& rid);
  void forget(std::uint32_t rid);
  void reap();

  const std::string user_agent_;
  const FetchLimits limits_;
  mutable std::mutex mutex_;  // guards the three members below
  std::uint32_t last_rid_ = 0;
  std::map<std::uint32_t, std::shared_ptr<Transfer>> live_;
  std::vector<std::shared_ptr<Transfer>> retired_;  // stopped; joined once their thread has ended
};

}  // namespace mavren::app
