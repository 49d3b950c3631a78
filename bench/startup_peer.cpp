// The start-up benchmark's peer: a bare WebKitGTK web view in a window the size of the client's main
// window, showing a small static page served from memory, with the least bridge that answers one command
// the way the client answers its page's calls: the page POSTs JSON to ipc://localhost/<command> at load and
// the scheme handler answers {"ok": ...}. The page then shows the answer as a green box (the benchmark's
// check that the round trip happened and painted).
//
//   startup_peer [--no-compositing]     runs until it is terminated
//
// --no-compositing draws the page as the client draws its own, without accelerated compositing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Peer</title>
<style>
  html, body { height: 100%; margin: 0; }
  body { font-family: system-ui, "Noto Sans", sans-serif; background: #f7f7f8; color: #1d1d22; padding: 24px; }
  #answer { width: 160px; height: 48px; margin-top: 16px; background: #c0c0c8; color: #ffffff; line-height: 48px;
            text-align: center; }
  #answer.ok { background: #00a040; }
</style>
</head>
<body>
<h1>A bare web view</h1>
<p>A small static page served from memory, with one command through the bridge.</p>
<div id="answer">waiting</div>
<script>
  fetch('ipc://localhost/ping', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } })
    .then((response) => response.json())
    .then((answer) => {
      const box = document.getElementById('answer');
      box.textContent = answer.ok;
      box.className = 'ok';
    });
</script>
</body>
</html>
)HTML";

constexpr char kOrigin[] = "app://localhost";

void answer(WebKitURISchemeRequest* request, std::string_view body, const char* mime, const char* allow_origin) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) { answer(request, kPage, "text/html", kOrigin); }

// The one command: reads the call's body, as the client's bridge does, and answers it.
void serve_call(WebKitURISchemeRequest* request, gpointer) {
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char chunk[4096];
    while (g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr) > 0) {
    }
    g_object_unref(body);
  }
  answer(request, R"({"ok":"pong"})", "application/json", kOrigin);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "app", serve_page, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", serve_call, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_local(security, scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  WebKitSettings* settings = webkit_settings_new();
  if (argc > 1 && std::string_view(argv[1]) == "--no-compositing")
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
