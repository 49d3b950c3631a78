// The shell's ipc scheme: page calls arrive as POSTs carrying their frame's Origin, go to the call handler,
// and are answered once through a Reply.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/glib_error.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/shell.h"
#include "platform/gtk/shell_access.h"
#include "platform/gtk/shell_window.h"

namespace mavren::platform::gtk {

// Only the page's own origin may read an answer; whoever else sent the request learns nothing from it.
void ShellAccess::finish_call(WebKitURISchemeRequest* request, const std::string& page_origin, guint status,
                              std::string json, std::string_view prefix, std::string_view suffix) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  finish(request, status, "application/json", std::move(json), headers, prefix, suffix);
}

std::optional<std::string> ShellAccess::read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // transfer full
  std::string data;
  if (!body) return data;
  char chunk[65536];
  GErrorHolder error;
  for (;;) {
    gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, error.out());
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  if (error) return std::nullopt;
  return data;
}

// One page call. The engine hands over requests from any frame of any origin (it sends no preflight to a
// custom scheme), so the call carries the Origin header of the frame that sent it for the caller to judge.
void ShellAccess::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::string page_origin = shell->options_.scheme + "://localhost";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!method || std::string_view(method) != "POST") {
    finish_call(request, page_origin, 405, R"({"err":"page calls are POST requests"})");
    return;
  }
  std::string label;
  {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    std::lock_guard lock(shell->windows_mutex_);
    for (const auto& [name, win] : shell->windows_) {
      if (win->view == view) label = name;
    }
  }
  if (label.empty()) {
    finish_call(request, page_origin, 403, R"({"err":"the call comes from no window of the client"})");
    return;
  }
  // The name is the page's text, whatever it holds: an empty one or one with NUL is answered as a name that
  // matches no command, further on. Only an escape that does not decode makes the message malformed.
  const char* path = webkit_uri_scheme_request_get_path(request);
  GBytes* name = g_uri_unescape_bytes(path && *path == '/' ? path + 1 : "", -1, nullptr, nullptr);
  auto body = read_body(request);
  if (!name || !body) {
    if (name) g_bytes_unref(name);
    finish_call(request, page_origin, 400, R"({"err":"malformed IPC message"})");
    return;
  }
  gsize name_size = 0;
  const auto* name_data = static_cast<const char*>(g_bytes_get_data(name, &name_size));
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  PageCall call{label, std::string(name_data ? name_data : "", name_data ? name_size : 0), std::string("{}"),
                Reply(nullptr), origin ? origin : ""};
  g_bytes_unref(name);
  if (type && std::string_view(type) == "application/octet-stream")
    call.payload = std::vector<std::uint8_t>(body->begin(), body->end());
  else if (!body->empty())
    call.payload = std::move(*body);
  g_object_ref(request);
  call.reply = Reply([request, page_origin](bool ok, std::string json) {
    // Runs on the main thread (Reply posts it there).
    finish_call(request, page_origin, 200, std::move(json), ok ? "{\"ok\":" : "{\"err\":", "}");
    g_object_unref(request);
  });
  if (shell->options_.on_call) shell->options_.on_call(std::move(call));
}

Reply::Reply(Deliver deliver) : state_(std::make_unique<State>()) { state_->deliver = std::move(deliver); }

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (state_) answer(false, std::string(kDroppedCallText));
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() {
  if (state_) answer(false, std::string(kDroppedCallText));
}

void Reply::resolve(std::string json) { answer(true, std::move(json)); }
void Reply::reject(std::string json) { answer(false, std::move(json)); }

void Reply::answer(bool ok, std::string json) {
  if (!state_ || state_->answered.exchange(true)) return;
  // Only the first answer gets here: it takes the deliverer, and the main loop runs that copy alone.
  Deliver deliver = std::move(state_->deliver);
  if (!deliver) return;
  post_to_main([deliver = std::move(deliver), ok, json = std::move(json)]() mutable { deliver(ok, std::move(json)); });
}

}  // namespace mavren::platform::gtk
