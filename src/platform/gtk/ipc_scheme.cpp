// The shell's ipc scheme: page calls arrive as POSTs carrying their frame's Origin, go to the call handler,
// and are answered once through a Reply.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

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

// The call number the page's bridge gives a call it takes in parts: its own counter, 1 to 15 digits.
bool ShellAccess::call_id(const char* id) {
  const std::string_view text = id ? id : "";
  return !text.empty() && text.size() <= 15 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One part of an answer, to the top frame of the window that made the call, where the bridge that numbered
// the call collects it. One message per part: the scheme's reply body would reach the page in small pieces.
void ShellAccess::send_part_to(Shell& shell, const std::string& window, const std::string& id,
                               const std::string& part) {
  with_window(shell.windows_, shell.windows_mutex_, window, [&](GtkWindow*, WebKitWebView* view) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "id", "s", id.c_str());
    g_variant_dict_insert_value(&args, "part", g_variant_new_take_string(g_strndup(part.data(), part.size())));
    webkit_web_view_call_async_javascript_function(view, "window.__mavrenPart && window.__mavrenPart(id, part);",
                                                   -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  });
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
  Reply::SendPart send_part;
  if (const char* id = headers ? soup_message_headers_get_one(headers, "Mavren-Call") : nullptr; call_id(id))
    send_part = [shell, label, id = std::string(id)](std::string part) { send_part_to(*shell, label, id, part); };
  call.reply = Reply(
      [request, page_origin](Reply::Kind kind, std::string json) {
        // Runs on the main thread (Reply posts it there).
        const std::string_view prefix = kind == Reply::Kind::ok    ? "{\"ok\":"
                                        : kind == Reply::Kind::err ? "{\"err\":"
                                                                   : "{\"parts\":";
        finish_call(request, page_origin, 200, std::move(json), prefix, "}");
        g_object_unref(request);
      },
      std::move(send_part));
  if (shell->options_.on_call) shell->options_.on_call(std::move(call));
}

Reply::Reply(Deliver deliver, SendPart send_part) : state_(std::make_unique<State>()) {
  state_->deliver = std::move(deliver);
  state_->send_part = std::move(send_part);
}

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

void Reply::open_parts() {
  if (takes_parts()) state_->parts_open = true;
}

void Reply::send_part(std::string part) {
  if (!takes_parts() || !state_->parts_open) return;
  post_to_main([send = state_->send_part, part = std::move(part)] { send(part); });
}

void Reply::answer(bool ok, std::string json) {
  if (!state_ || state_->answered.exchange(true)) return;
  const Kind kind = !ok ? Kind::err : state_->parts_open ? Kind::parts : Kind::ok;
  // Only the first answer gets here: it takes the deliverer, and the main loop runs that copy alone.
  Deliver deliver = std::move(state_->deliver);
  if (!deliver) return;
  post_to_main([deliver = std::move(deliver), kind, json = std::move(json)]() mutable { deliver(kind, std::move(json)); });
}

}  // namespace mavren::platform::gtk
