#include "platform/gtk/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "platform/gtk/glib_error.h"
#include "platform/gtk/languages.h"
#include "platform/gtk/main_loop.h"

namespace mavren::platform::gtk {
namespace {

// Calls travel as POSTs to <kIpcScheme>://localhost/<percent-encoded name>: the request names the frame that
// sent it by its Origin header, which the page cannot set. The body is the arguments' JSON text, or the raw
// bytes (application/octet-stream). Every answer comes back as {"ok": value} or {"err": value}, so a
// rejection reaches the page as the value itself.
constexpr char kIpcScheme[] = "ipc";
// Local files of the asset scope, for the page's own pages only.
constexpr char kAssetScheme[] = "asset";

constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.mavren) return;
  const endpoint = 'ipc://localhost/';
  const listeners = new Map();
  const invoke = (cmd, args) => {
    let body;
    let type = 'application/octet-stream';
    if (args instanceof ArrayBuffer) body = args;
    else if (ArrayBuffer.isView(args)) body = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = 'application/json';
    }
    return fetch(endpoint + encodeURIComponent(String(cmd)), { method: 'POST', body, headers: { 'Content-Type': type } })
      .then((response) => response.json())
      .then((answer) => {
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer.err;
      });
  };
  const listen = (event, callback) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => callback({ event: name, payload });
    listeners.get(name).add(entry);
    return () => { const set = listeners.get(name); if (set) set.delete(entry); };
  };
  Object.defineProperty(window, '__mavrenEmit', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try { entry(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, 'mavren', { value: Object.freeze({ invoke, listen }) });
})();)JS";

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != g_ascii_tolower(prefix[i])) return false;
  }
  return true;
}

bool on_scheme(std::string_view url, std::string_view scheme) {
  return starts_with_ci(url, scheme) && url.size() > scheme.size() && url[scheme.size()] == ':';
}

// Documents a page makes itself (its own blobs, inline data, a frame's inline source). A frame may show
// them; the top frame never does. An empty about: document needs no navigation: a new frame starts with one.
bool engine_document(std::string_view url) {
  return starts_with_ci(url, "blob:") || starts_with_ci(url, "data:") || url == "about:srcdoc";
}

// A stream of `remaining` bytes of a file from `offset`, so that a range is answered without holding it in
// memory. The engine reads it off the main thread, one read at a time.
struct FileSlice {
  GInputStream parent_instance;
  int fd;
  guint64 offset;
  guint64 remaining;
};
struct FileSliceClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(FileSlice, file_slice, G_TYPE_INPUT_STREAM)

gssize file_slice_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<FileSlice*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  const gsize wanted = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  if (wanted == 0) return 0;
  ssize_t got = 0;
  do {
    got = ::pread(self->fd, buffer, wanted, static_cast<off_t>(self->offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int code = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s", g_strerror(code));
    return -1;
  }
  self->offset += static_cast<guint64>(got);
  self->remaining -= static_cast<guint64>(got);
  return got;
}

void file_slice_release(FileSlice* self) {
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
}

gboolean file_slice_close(GInputStream* stream, GCancellable*, GError**) {
  file_slice_release(reinterpret_cast<FileSlice*>(stream));
  return TRUE;
}

void file_slice_finalize(GObject* object) {
  file_slice_release(reinterpret_cast<FileSlice*>(object));
  G_OBJECT_CLASS(file_slice_parent_class)->finalize(object);
}

void file_slice_class_init(FileSliceClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = &file_slice_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = &file_slice_close;
  G_OBJECT_CLASS(klass)->finalize = &file_slice_finalize;
}

void file_slice_init(FileSlice* self) { self->fd = -1; }

GInputStream* file_slice_new(int fd, guint64 offset, guint64 length) {
  auto* self = static_cast<FileSlice*>(g_object_new(file_slice_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

}  // namespace

struct Shell::Window {
  Shell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  int x = 0, y = 0, width = 0, height = 0;
  // The last button press in the page, for a drag the page asks for: button, root position, time.
  guint press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  // Where the window goes when it is shown again, in the toolkit's units (the frame's top-left corner): GTK
  // forgets a hidden window's position and lets the window manager choose one.
  std::optional<std::pair<int, int>> place;
  // Shown and not yet mapped: the window manager's placement of the window is not a move or resize of the
  // user's, so it raises no event and is not taken as the window's place.
  bool placing = false;
  std::vector<GtkWidget*> grips;  // the resize edges; hidden while the window is maximized or full screen
  std::atomic<bool> visible{false}, minimized{false}, maximized{false}, fullscreen{false}, focused{false};
};

// Signal handlers reach the shell's private parts through this.
struct ShellAccess {
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageResponse> page;
    if (shell->options_.pages) page = shell->options_.pages(path);
    if (!page) {
      GErrorHolder error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str()));
      webkit_uri_scheme_request_finish_error(request, error.get());
      return;
    }
    const char* mime = page->mime_type.empty() ? "application/octet-stream" : page->mime_type.c_str();
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // On a local scheme the engine fetches even the page's own module scripts in CORS mode.
    std::string page_origin = shell->options_.scheme + "://localhost";
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin.c_str());
    if (!page->content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy.c_str());
    finish(request, 200, mime, std::move(page->body), headers);
  }

  // A local file of the asset scope, judged by the asset source; only the page's own origin may read it.
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* range = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
    FileResponse file = shell->options_.assets(uri ? uri : "", range ? range : "");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string page_origin = shell->options_.scheme + "://localhost";
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin.c_str());
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!file.content_range.empty()) soup_message_headers_append(headers, "Content-Range", file.content_range.c_str());
    if (file.fd < 0) {
      finish(request, file.status, "text/plain", "", headers);
      return;
    }
    GInputStream* stream = file_slice_new(file.fd, file.offset, file.length);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.length));
    webkit_uri_scheme_response_set_status(response, file.status, nullptr);
    webkit_uri_scheme_response_set_content_type(
        response, file.mime_type.empty() ? "application/octet-stream" : file.mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Answers a request of either scheme; takes `headers`. The body goes out between `prefix` and `suffix`
  // (text that outlives the stream, such as literals) without being copied: an answer may be megabytes (a
  // long list), and this runs on the main thread.
  static void finish(WebKitURISchemeRequest* request, guint status, const char* mime, std::string body,
                     SoupMessageHeaders* headers, std::string_view prefix = {}, std::string_view suffix = {}) {
    const auto size = static_cast<gint64>(prefix.size() + body.size() + suffix.size());
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
    GInputStream* stream = g_memory_input_stream_new();
    auto* parts = G_MEMORY_INPUT_STREAM(stream);
    auto add_text = [parts](std::string_view text) {
      if (!text.empty()) g_memory_input_stream_add_data(parts, text.data(), static_cast<gssize>(text.size()), nullptr);
    };
    add_text(prefix);
    g_memory_input_stream_add_bytes(parts, bytes);
    add_text(suffix);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the page's own origin may read an answer; whoever else sent the request learns nothing from it.
  static void finish_call(WebKitURISchemeRequest* request, const std::string& page_origin, guint status,
                          std::string json, std::string_view prefix = {}, std::string_view suffix = {}) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    finish(request, status, "application/json", std::move(json), headers, prefix, suffix);
  }

  static std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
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
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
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

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    const std::string& scheme = win->shell->options_.scheme;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Frames may hold the engine's own documents, but the top frame holds only the application's pages.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (uri && on_scheme(uri, scheme)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view url = uri ? uri : "";
    // A navigation does not tell whether it is the top frame's: engine documents are let through here and
    // judged at their response.
    bool own_page = on_scheme(url, scheme) || engine_document(url);
    // A new window, or any address off the page, goes to the opener; an about: document in place of the page
    // is refused, with nothing to open elsewhere.
    bool open = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !starts_with_ci(url, "about:");
    if (own_page && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // WebKit's default: use
    if (open && win->shell->options_.open_external) win->shell->options_.open_external(win->label, url);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    auto& handler = win->shell->options_.on_window_event;
    bool keep = handler && handler(win->label, WindowEvent{WindowEventKind::close_requested});
    return keep ? TRUE : FALSE;  // FALSE lets GTK destroy the window
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    auto& handler = win->shell->options_.on_window_event;
    if (win->placing) {
      win->x = event->x;
      win->y = event->y;
      win->width = event->width;
      win->height = event->height;
      return FALSE;
    }
    if (event->x != win->x || event->y != win->y) {
      win->x = event->x;
      win->y = event->y;
      if (gtk_widget_get_mapped(widget)) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        win->place = std::pair{x, y};
      }
      if (handler) handler(win->label, WindowEvent{WindowEventKind::moved, win->x, win->y});
    }
    if (event->width != win->width || event->height != win->height) {
      win->width = event->width;
      win->height = event->height;
      if (handler) handler(win->label, WindowEvent{WindowEventKind::resized, 0, 0, win->width, win->height});
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    GdkWindowState state = event->new_window_state;
    win->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    win->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    win->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    for (GtkWidget* grip : win->grips) gtk_widget_set_visible(grip, !win->maximized && !win->fullscreen);
    return FALSE;
  }
  static gboolean on_grip_press(GtkWidget* grip, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(grip), "edge")));
    gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(grip)), edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }
  // Puts the edges and then the corners (so that they lie above the edges) over the page in `overlay`.
  static void add_resize_edges(Shell::Window* win, GtkWidget* overlay) {
    constexpr int kEdge = 5;     // pixels of the page along each side
    constexpr int kCorner = 12;  // pixels of either side that make up a corner
    struct Grip {
      GdkWindowEdge edge;
      const char* cursor;
      GtkAlign halign, valign;
      int width, height;  // -1: the whole side
    };
    static constexpr Grip kGrips[] = {
        {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge},
        {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge},
        {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1},
        {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1},
        {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner},
        {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner},
        {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner},
        {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner},
    };
    for (const Grip& g : kGrips) {
      // An event box with a window of its own draws nothing, takes the pointer and carries its own cursor.
      GtkWidget* grip = gtk_event_box_new();
      gtk_event_box_set_visible_window(GTK_EVENT_BOX(grip), TRUE);
      gtk_widget_set_app_paintable(grip, TRUE);
      gtk_widget_set_halign(grip, g.halign);
      gtk_widget_set_valign(grip, g.valign);
      gtk_widget_set_size_request(grip, g.width, g.height);
      gtk_widget_add_events(grip, GDK_BUTTON_PRESS_MASK);
      g_object_set_data(G_OBJECT(grip), "edge", GINT_TO_POINTER(static_cast<int>(g.edge)));
      g_signal_connect(grip, "realize", G_CALLBACK(&ShellAccess::on_grip_realize), const_cast<char*>(g.cursor));
      g_signal_connect(grip, "button-press-event", G_CALLBACK(&ShellAccess::on_grip_press), nullptr);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
      gtk_widget_show(grip);
      win->grips.push_back(grip);
    }
  }
  static void on_grip_realize(GtkWidget* grip, gpointer name) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(grip), static_cast<const char*>(name));
    gdk_window_set_cursor(gtk_widget_get_window(grip), cursor);
    if (cursor) g_object_unref(cursor);
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    win->focused = event->in != 0;
    auto& handler = win->shell->options_.on_window_event;
    if (handler)
      handler(win->label, WindowEvent{event->in ? WindowEventKind::focused : WindowEventKind::blurred});
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      win->press_button = event->button;
      win->press_x = event->x_root;
      win->press_y = event->y_root;
      win->press_time = event->time;
    }
    return FALSE;  // the page gets it as well
  }

  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Shell::Window*>(data)->placing = false;
    return FALSE;
  }
  static void on_show(GtkWidget*, gpointer data) { static_cast<Shell::Window*>(data)->visible = true; }
  static void on_hide(GtkWidget*, gpointer data) { static_cast<Shell::Window*>(data)->visible = false; }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    Shell* shell = win->shell;
    std::string label = win->label;
    std::unique_ptr<Shell::Window> gone;
    bool none_left = false;
    {
      std::lock_guard lock(shell->windows_mutex_);
      auto it = shell->windows_.find(label);
      if (it != shell->windows_.end()) {
        gone = std::move(it->second);
        shell->windows_.erase(it);
      }
      none_left = shell->windows_.empty();
    }
    if (gone && gone->content) {
      g_signal_handlers_disconnect_by_data(gone->content, gone.get());
      g_object_unref(gone->content);
    }
    if (shell->destroying_) return;
    if (shell->options_.on_window_event) shell->options_.on_window_event(label, WindowEvent{WindowEventKind::destroyed});
    if (none_left) shell->quit();
  }

  // The driver closed the browsing context (DELETE /session): the client ends.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* win = static_cast<Shell::Window*>(data);
    win->shell->quit();
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::lock_guard lock(shell->windows_mutex_);
    auto it = shell->windows_.find(std::string_view("main"));
    if (it == shell->windows_.end()) it = shell->windows_.begin();
    return it == shell->windows_.end() ? nullptr : it->second->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const AutomationInfo& info = *shell->options_.automation;
    WebKitApplicationInfo* app = webkit_application_info_new();
    webkit_application_info_set_name(app, info.name.c_str());
    webkit_application_info_set_version(app, info.major, info.minor, info.micro);
    webkit_automation_session_set_application_info(session, app);
    webkit_application_info_unref(app);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), shell);
    // The driver went away (also when it died): end instead of lingering as an orphan.
    g_signal_connect(session, "will-close", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                       static_cast<Shell*>(d)->quit();
                     }),
                     shell);
  }
};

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

Shell::Shell(ShellOptions options) : options_(std::move(options)) {
  WebKitWebContext* context = webkit_web_context_new();
  context_ = context;
  webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), &ShellAccess::on_scheme_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, &ShellAccess::on_ipc_request, this, nullptr);
  std::vector<const char*> local = {options_.scheme.c_str(), kIpcScheme};
  if (options_.assets) {
    webkit_web_context_register_uri_scheme(context, kAssetScheme, &ShellAccess::on_asset_request, this, nullptr);
    local.push_back(kAssetScheme);
  }
  // Local schemes: the engine delivers no request of another origin's page to them, and lets no such page
  // frame the application's pages. The call handler's own judgement of the Origin stays the second guard.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : local) {
    webkit_security_manager_register_uri_scheme_as_local(security, scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  const std::vector<std::string> languages = web_languages(g_get_language_names());
  if (!languages.empty()) {
    std::vector<const char*> list;
    for (const auto& tag : languages) list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&ShellAccess::on_automation_started), this);
  }
}

Shell::~Shell() {
  destroying_ = true;
  std::vector<GtkWidget*> widgets;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, win] : windows_) widgets.push_back(win->window);
  }
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);  // on_destroy releases each record
  if (context_) g_object_unref(static_cast<WebKitWebContext*>(context_));
}

bool Shell::create_window(const WindowSpec& window_spec) {
  auto win = std::make_unique<Window>();
  win->shell = this;
  win->label = window_spec.label;
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(window_spec.label)) return false;
  }
  win->content = webkit_user_content_manager_new();
  // The bridge exists only in the shell's own pages.
  std::string own_pages = options_.scheme + "://*/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(win->content, script);
  webkit_user_script_unref(script);

  // The pages are plain documents that composited, GL-backed layers buy nothing: drawn without them, a page
  // shows about a second sooner where GL is software (no GPU, a remote or virtual display) and its web
  // process holds about 100 MB less. Not under the X input method: at the first focus on a text field it asks
  // for the view's own X window, and a view drawn without compositing shows nothing new in such a window.
  GtkIMContext* input_method = gtk_im_multicontext_new();
  gtk_im_context_reset(input_method);  // makes it pick the toolkit's input method for this session
  const bool xim = g_strcmp0(gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(input_method)), "xim") == 0;
  g_object_unref(input_method);
  WebKitSettings* settings = webkit_settings_new();
  if (!xim) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                           "user-content-manager", win->content, "is-controlled-by-automation",
                                           static_cast<gboolean>(options_.automation.has_value()), nullptr));
  g_object_unref(settings);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(&ShellAccess::on_decide_policy), win.get());
  if (options_.automation) g_signal_connect(win->view, "close", G_CALLBACK(&ShellAccess::on_view_close), win.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = window;
  gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), window_spec.width, window_spec.height);
  gtk_window_set_decorated(GTK_WINDOW(window), window_spec.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window), window_spec.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window), window_spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), window_spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), window_spec.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), window_spec.focus);
  if (window_spec.sticky) gtk_window_stick(GTK_WINDOW(window));
  if (window_spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    if (rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(win->view, &clear);
    }
  }
  GdkGeometry geometry{};
  int hints = 0;
  if (window_spec.min_width || window_spec.min_height) {
    geometry.min_width = window_spec.min_width.value_or(0);
    geometry.min_height = window_spec.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (window_spec.max_width || window_spec.max_height) {
    geometry.max_width = window_spec.max_width.value_or(G_MAXSHORT);
    geometry.max_height = window_spec.max_height.value_or(G_MAXSHORT);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  if (window_spec.resize_edges) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(win->view));
    ShellAccess::add_resize_edges(win.get(), overlay);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show(overlay);
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(win->view));
  }

  Window* raw = win.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(&ShellAccess::on_delete), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(&ShellAccess::on_configure), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&ShellAccess::on_window_state), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&ShellAccess::on_focus), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&ShellAccess::on_focus), raw);
  g_signal_connect(window, "show", G_CALLBACK(&ShellAccess::on_show), raw);
  g_signal_connect(window, "map-event", G_CALLBACK(&ShellAccess::on_map_event), raw);
  g_signal_connect(win->view, "button-press-event", G_CALLBACK(&ShellAccess::on_button_press), raw);
  g_signal_connect(window, "hide", G_CALLBACK(&ShellAccess::on_hide), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(&ShellAccess::on_destroy), raw);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(window_spec.label, std::move(win));
  }

  if (window_spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (window_spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  std::string url = options_.scheme + "://localhost" + (window_spec.path.empty() || window_spec.path[0] != '/' ? "/" : "") + window_spec.path;
  webkit_web_view_load_uri(raw->view, url.c_str());
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (window_spec.visible) {
    raw->placing = true;
    gtk_widget_show(window);
    if (window_spec.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return true;
}

namespace {
template <typename F>
void with_window(const std::map<std::string, std::unique_ptr<Shell::Window>, std::less<>>& windows,
                 std::mutex& mutex, std::string_view label, F&& f) {
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return;
    widget = it->second->window;
    view = it->second->view;
  }
  f(GTK_WINDOW(widget), view);
}
}  // namespace

bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.find(label) != windows_.end();
}

void Shell::show_and_focus(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [this, label](GtkWindow* window, WebKitWebView*) {
    put_back(label, window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  });
}

void Shell::hide(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_widget_hide(GTK_WIDGET(window)); });
}

void Shell::close(std::string_view label) {
  with_window(windows_, windows_mutex_, label,
              [](GtkWindow* window, WebKitWebView*) { gtk_widget_destroy(GTK_WIDGET(window)); });
}

void Shell::maximize(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_window_maximize(window); });
}

void Shell::set_fullscreen(std::string_view label, bool fullscreen) {
  with_window(windows_, windows_mutex_, label, [fullscreen](GtkWindow* window, WebKitWebView*) {
    fullscreen ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
  });
}

void Shell::open_devtools(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow*, WebKitWebView* view) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(view));
  });
}

void Shell::show(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [this, label](GtkWindow* window, WebKitWebView*) {
    put_back(label, window);
    gtk_widget_show(GTK_WIDGET(window));
  });
}

void Shell::put_back(std::string_view label, void* gtk_window) {
  auto* window = static_cast<GtkWindow*>(gtk_window);
  if (gtk_widget_get_visible(GTK_WIDGET(window))) return;
  std::optional<std::pair<int, int>> place;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    place = it->second->place;
    it->second->placing = true;
  }
  if (place) gtk_window_move(window, place->first, place->second);
}

void Shell::minimize(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_window_iconify(window); });
}

void Shell::unminimize(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_window_deiconify(window); });
}

void Shell::focus(std::string_view label) {
  with_window(windows_, windows_mutex_, label,
              [](GtkWindow* window, WebKitWebView*) { gtk_window_present_with_time(window, GDK_CURRENT_TIME); });
}

void Shell::toggle_maximize(std::string_view label) {
  const bool maximized = window_facts(label).value_or(WindowFacts{}).maximized;
  with_window(windows_, windows_mutex_, label, [maximized](GtkWindow* window, WebKitWebView*) {
    maximized ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  });
}

void Shell::request_close(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_window_close(window); });
}

void Shell::begin_move_drag(std::string_view label) {
  guint button = 0;
  double x = 0, y = 0;
  guint32 time = GDK_CURRENT_TIME;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    button = it->second->press_button;
    x = it->second->press_x;
    y = it->second->press_y;
    time = it->second->press_time;
  }
  with_window(windows_, windows_mutex_, label, [&](GtkWindow* window, WebKitWebView*) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    if (button == 0) {
      int px = 0, py = 0;
      gdk_device_get_position(pointer, nullptr, &px, &py);
      button = GDK_BUTTON_PRIMARY;
      x = px;
      y = py;
    }
    // The page asks after its press has reached it; a quick click is over by then.
    GdkModifierType held = static_cast<GdkModifierType>(0);
    gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(window)), nullptr, &held);
    if (button > 5 || !(held & (GDK_BUTTON1_MASK << (button - 1)))) return;
    gtk_window_begin_move_drag(window, static_cast<gint>(button), static_cast<gint>(x), static_cast<gint>(y), time);
  });
}

std::optional<int> Shell::scale_factor(std::string_view label) const {
  std::optional<int> scale;
  with_window(windows_, windows_mutex_, label,
              [&](GtkWindow* window, WebKitWebView*) { scale = gtk_widget_get_scale_factor(GTK_WIDGET(window)); });
  return scale;
}

namespace {
// Two lengths `read` gives in the toolkit's units, times the window's scale factor.
template <typename Read>
std::optional<std::pair<int, int>> physical_pair(
    const std::map<std::string, std::unique_ptr<Shell::Window>, std::less<>>& windows, std::mutex& mutex,
    std::string_view label, Read read) {
  std::optional<std::pair<int, int>> pair;
  with_window(windows, mutex, label, [&](GtkWindow* window, WebKitWebView*) {
    int a = 0, b = 0;
    read(window, &a, &b);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    pair = std::pair{a * scale, b * scale};
  });
  return pair;
}
}  // namespace

std::optional<std::pair<int, int>> Shell::position(std::string_view label) const {
  return physical_pair(windows_, windows_mutex_, label, &gtk_window_get_position);
}

std::optional<std::pair<int, int>> Shell::size(std::string_view label) const {
  return physical_pair(windows_, windows_mutex_, label, &gtk_window_get_size);
}

std::optional<std::pair<int, int>> Shell::inner_position(std::string_view label) const {
  return physical_pair(windows_, windows_mutex_, label, [](GtkWindow* window, int* x, int* y) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk) gdk_window_get_origin(gdk, x, y);
    else gtk_window_get_position(window, x, y);
  });
}

std::optional<std::pair<int, int>> Shell::outer_size(std::string_view label) const {
  return physical_pair(windows_, windows_mutex_, label, [](GtkWindow* window, int* width, int* height) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      *width = frame.width;
      *height = frame.height;
    } else {
      gtk_window_get_size(window, width, height);
    }
  });
}

void Shell::move(std::string_view label, int x, int y) {
  with_window(windows_, windows_mutex_, label, [&](GtkWindow* window, WebKitWebView*) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    gtk_window_move(window, x / scale, y / scale);
    std::lock_guard lock(windows_mutex_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second->place = std::pair{x / scale, y / scale};
  });
}

void Shell::resize(std::string_view label, int width, int height, bool logical) {
  with_window(windows_, windows_mutex_, label, [=](GtkWindow* window, WebKitWebView*) {
    const int scale = logical ? 1 : gtk_widget_get_scale_factor(GTK_WIDGET(window));
    gtk_window_resize(window, std::max(1, width / scale), std::max(1, height / scale));
  });
}

void Shell::set_size_limits(std::string_view label, std::optional<std::pair<int, int>> min,
                            std::optional<std::pair<int, int>> max) {
  with_window(windows_, windows_mutex_, label, [&](GtkWindow* window, WebKitWebView*) {
    GdkGeometry geometry{};
    int hints = 0;
    if (min) {
      geometry.min_width = min->first;
      geometry.min_height = min->second;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (max) {
      geometry.max_width = max->first;
      geometry.max_height = max->second;
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  });
}

void Shell::set_user_agent(std::string label, std::string user_agent,
                           std::function<void(std::optional<std::string> error)> done) {
  post_to_main([this, label = std::move(label), agent = std::move(user_agent), done = std::move(done)] {
    bool found = false;
    std::optional<std::string> failure;
    with_window(windows_, windows_mutex_, label, [&](GtkWindow*, WebKitWebView* view) {
      found = true;
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_user_agent(settings, agent.c_str());
      const char* now = webkit_settings_get_user_agent(settings);
      if (!now || agent != now) failure = "the web view did not take the user agent";
    });
    if (!found) failure = "no window " + label;
    done(std::move(failure));
  });
}

std::optional<WindowTraits> Shell::window_traits(std::string_view label) const {
  std::optional<WindowTraits> traits;
  with_window(windows_, windows_mutex_, label, [&](GtkWindow* window, WebKitWebView*) {
    const char* title = gtk_window_get_title(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    const bool above = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE);
    traits = WindowTraits{title ? title : "", gtk_window_get_decorated(window) != FALSE,
                          gtk_window_get_resizable(window) != FALSE, gtk_window_get_deletable(window) != FALSE, above,
                          gtk_widget_get_sensitive(GTK_WIDGET(window)) != FALSE};
  });
  return traits;
}

std::optional<WindowFacts> Shell::window_facts(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = *it->second;
  return WindowFacts{w.visible, w.minimized, w.maximized, w.fullscreen, w.focused};
}

std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, win] : windows_) labels.push_back(label);
  return labels;
}

void Shell::emit(std::string window, std::string event, std::string payload_json) {
  post_to_main([this, window = std::move(window), event = std::move(event), payload = std::move(payload_json)] {
    std::string script = "window.__mavrenEmit && window.__mavrenEmit(" + nlohmann::json(event).dump() + ", " +
                         payload + ");";
    std::vector<WebKitWebView*> views;
    {
      std::lock_guard lock(windows_mutex_);
      for (const auto& [label, win] : windows_) {
        if (window.empty() || label == window) views.push_back(win->view);
      }
    }
    for (WebKitWebView* view : views)
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void Shell::run_script(std::string window, std::string script) {
  post_to_main([this, window = std::move(window), script = std::move(script)] {
    with_window(windows_, windows_mutex_, window, [&](GtkWindow*, WebKitWebView* view) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  });
}

void Shell::run() {
  if (quit_requested_) return;
  gtk_main();
}

void Shell::quit() {
  post_to_main([this] {
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::vector<MonitorDetails> monitor_details() {
  std::vector<MonitorDetails> monitors;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return monitors;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    auto physical = [scale](const GdkRectangle& r) {
      return MonitorRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    };
    GdkRectangle area, work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    monitors.push_back({model ? model : "", physical(area), physical(work), scale, monitor == primary});
  }
  return monitors;
}

std::vector<MonitorRect> monitor_rects() {
  std::vector<MonitorRect> rects;
  for (const auto& monitor : monitor_details()) rects.push_back(monitor.area);
  return rects;
}

std::optional<std::pair<int, int>> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return std::pair{x * scale, y * scale};
}

bool prefers_dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

std::string web_engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

bool start_toolkit(std::string_view program_name) {
  mark_main_thread();
  g_set_prgname(std::string(program_name).c_str());
  // The tray item answers the application name (else the program name) for an empty title, where the page may
  // ask for an empty one. Every window and dialog carries its own title, so nothing else misses the name.
  g_set_application_name("");
  return gtk_init_check(nullptr, nullptr);
}

std::string_view bridge_script() { return kBridgeScript; }

}  // namespace mavren::platform::gtk
