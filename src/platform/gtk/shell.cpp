/*
 * Serves the application's pages from memory under a private URI scheme and gives each page a
 * JavaScript bridge to the native side. A Shell owns one WebKit context; its constructor registers
 * the schemes there with static ShellAccess handlers, which get the Shell or one of its windows
 * back through the user data pointer. Requests come in through those handlers, while events,
 * scripts and the request to quit go out as tasks posted to the main loop. The map of windows is
 * shared state, read under its mutex and released before page code runs or widgets are destroyed.
 * start_toolkit has to come before a Shell is made, and run() blocks until the loop is told to
 * end.
 */
#include "platform/gtk/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/gtk/glib_error.h"
#include "platform/gtk/languages.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/shell_access.h"
#include "platform/gtk/shell_window.h"

namespace mavren::platform::gtk {
namespace {

// Each invoke stores its call under a number before the fetch starts, because parts reach
// __mavrenPart by another road and may overtake the fetch answer. settle runs on both roads and
// resolves only when the counts agree: if two of three parts come first, received is 2 and
// expected still -1; the answer then sets expected to 3, and the third part resolves the promise.
// For keys ["dir", ["path", "dir"]], the row ["/a", "/b"] becomes dir "/a" and path "/a/b", while
// the row ["/a", ["c"]] gives path "c".
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.mavren) return;
  const endpoint = 'ipc://localhost/';
  const listeners = new Map();
  // A long list answer may come in parts, each a message of its own to this (the top) frame: calls carry a
  // number, and their parts are read as they come, while the rest is still on its way.
  const calls = new Map();
  let lastCall = 0;
  // A part's rows are arrays of their record's members in the order of its keys. A key [name, keys] is a
  // list of such rows; a key [name, base] is a text given as its rest after the text of member `base`, of its
  // own record or of the one around it (or, when it does not begin so, whole in a list of one). Each row
  // becomes its record through a function made once per keys, as an object literal would make it, or member
  // by member where the page may not make functions from text.
  const joined = (base, value) => (typeof value === 'string' ? base + value : value === null ? null : value[0]);
  const record = (keys, row, outerKeys, outer) => {
    const out = {};
    for (let i = 0; i < keys.length; ++i) {
      const key = keys[i];
      if (typeof key === 'string') out[key] = row[i];
      else if (typeof key[1] === 'string') {
        const own = keys.indexOf(key[1]);
        out[key[0]] = joined(own >= 0 ? row[own] : outer[outerKeys.indexOf(key[1])], row[i]);
      } else out[key[0]] = row[i] === null ? null : row[i].map((inner) => record(key[1], inner, keys, row));
    }
    return out;
  };
  const compile = (keys, outerKeys) => {
    const at = (name) => (keys.includes(name) ? `row[${keys.indexOf(name)}]` : `outer[${outerKeys.indexOf(name)}]`);
    const inner = keys.map((key) => (typeof key === 'string' || typeof key[1] === 'string' ? null : compile(key[1], keys)));
    const members = keys.map((key, i) => {
      if (typeof key === 'string') return `${JSON.stringify(key)}: row[${i}]`;
      if (typeof key[1] === 'string') return `${JSON.stringify(key[0])}: joined(${at(key[1])}, row[${i}])`;
      return `${JSON.stringify(key[0])}: row[${i}] === null ? null : row[${i}].map((r) => inner[${i}](r, row))`;
    });
    return new Function('inner', 'joined', `return (row, outer) => ({ ${members.join(', ')} });`)(inner, joined);
  };
  const makers = new Map();
  const maker = (keys) => {
    const text = JSON.stringify(keys);
    if (!makers.has(text)) {
      let make;
      try {
        make = compile(keys, []);
      } catch (error) {
        make = (row) => record(keys, row, [], []);
      }
      makers.set(text, make);
    }
    return makers.get(text);
  };
  const settle = (id, call) => {
    if (call.expected !== call.received || !call.done) return;
    calls.delete(id);
    call.done(call.rows);
  };
  const invoke = (cmd, args) => {
    let body;
    let type = 'application/octet-stream';
    if (args instanceof ArrayBuffer) body = args;
    else if (ArrayBuffer.isView(args)) body = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    else {
      body = JSON.stringify(args === undefined ? {} : args);
      type = 'application/json';
    }
    const id = String(++lastCall);
    const call = { rows: [], received: 0, expected: -1, done: null };
    calls.set(id, call);
    return fetch(endpoint + encodeURIComponent(String(cmd)),
      { method: 'POST', body, headers: { 'Content-Type': type, 'Mavren-Call': id } })
      .then((response) => response.json())
      .then((answer) => {
        if (Object.prototype.hasOwnProperty.call(answer, 'parts')) {
          return new Promise((resolve) => {
            call.expected = answer.parts;
            call.done = resolve;
            settle(id, call);
          });
        }
        calls.delete(id);
        if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
        throw answer.err;
      }, (error) => {
        calls.delete(id);
        throw error;
      });
  };
  Object.defineProperty(window, '__mavrenPart', {
    value: (id, part) => {
      const call = calls.get(id);
      if (!call) return;
      const { keys, rows } = JSON.parse(part);
      const make = maker(keys);
      for (const row of rows) call.rows.push(make(row));
      call.received += 1;
      settle(id, call);
    },
  });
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

// Folds ASCII letters only and ignores the locale, which suits URL schemes. The length test comes
// first so that the loop never reads past the end of a short text; an empty prefix matches
// everything.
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
  // about:srcdoc is compared whole, so other about: addresses, such as about:blank, do not count
  // as engine documents.
  return starts_with_ci(url, "blob:") || starts_with_ci(url, "data:") || url == "about:srcdoc";
}

}  // namespace

// Runs for each request on the page scheme. It asks the page source for the path and either fails
// the request or hands body and headers to finish, so each request is finished exactly once.
void ShellAccess::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::optional<PageResponse> page;
  if (shell->options_.pages) page = shell->options_.pages(path);
  // A shell without a page source and a source without such a page end the same way: as a failed
  // load, not as a response with a 404 status.
  if (!page) {
    GErrorHolder error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // This pointer may lead into page, so page has to outlive the call to finish. Only the body is
  // moved out of it below; the type and the policy stay in place.
  const char* mime = page->mime_type.empty() ? "application/octet-stream" : page->mime_type.c_str();
  // The header object is handed over to the response inside finish, so this function must not
  // release it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // On a local scheme the engine fetches even the page's own module scripts in CORS mode.
  std::string page_origin = shell->options_.scheme + "://localhost";
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", page_origin.c_str());
  if (!page->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy", page->content_security_policy.c_str());
  finish(request, 200, mime, std::move(page->body), headers);
}

// Answers a request with prefix, body and suffix joined in one stream without copying the body.
// The stream only borrows prefix and suffix, so their text must stay valid until WebKit has read
// it, which may be after this returns; string literals meet that.
void ShellAccess::finish(WebKitURISchemeRequest* request, guint status, const char* mime, std::string body,
                         SoupMessageHeaders* headers, std::string_view prefix, std::string_view suffix) {
  // Counted before the body is moved away, since a moved-from string no longer tells its length. A
  // prefix of 6 bytes, a body of 2 and a suffix of 1 give 9, and the stream must deliver exactly
  // that many.
  const auto size = static_cast<gint64>(prefix.size() + body.size() + suffix.size());
  // The string object itself lives on the heap because a short string keeps its characters inside
  // the object. Its data pointer is therefore taken only after the move, and the free function
  // deletes the whole string once the last reference to the bytes is gone.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer text) { delete static_cast<std::string*>(text); }, owned);
  GInputStream* stream = g_memory_input_stream_new();
  auto* parts = G_MEMORY_INPUT_STREAM(stream);
  auto add_text = [parts](std::string_view text) {
    if (!text.empty()) g_memory_input_stream_add_data(parts, text.data(), static_cast<gssize>(text.size()), nullptr);
  };
  // The stream reads its pieces in the order they are added, so these three lines fix the order of
  // the answer.
  add_text(prefix);
  g_memory_input_stream_add_bytes(parts, bytes);
  add_text(suffix);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references. WebKit keeps what it still has to read, and the body is
  // freed when the last holder lets go.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Judges navigations in two steps: first the action, where only the address is known, then the
// response, where the frame is known as well. TRUE means the decision was made here; FALSE leaves
// it to WebKit's default handling.
gboolean ShellAccess::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  const std::string& scheme = win->shell->options_.scheme;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Frames may hold the engine's own documents, but the top frame holds only the application's pages.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Responses for frames inside the page and for subresources such as scripts or images are left
    // to the default; only the top frame's own document is judged further.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    // A missing address counts as foreign, so the top frame refuses it. This is also where a blob:
    // or data: document that passed the action step is stopped if it was meant for the top frame.
    if (uri && on_scheme(uri, scheme)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  // Plain navigations and new windows both carry this decision type, so the cast holds for the two
  // kinds that get this far.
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
  // The opener is optional. Without one the navigation is still ignored, so the view stays on its
  // page either way.
  if (open && win->shell->options_.open_external) win->shell->options_.open_external(win->label, url);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The driver closed the browsing context (DELETE /session): the client ends.
void ShellAccess::on_view_close(WebKitWebView*, gpointer data) {
  // Closing any one view this way ends the whole main loop, even if other windows are open.
  auto* win = static_cast<Shell::Window*>(data);
  win->shell->quit();
}

// Gives the driver a view that already exists instead of making one. The window labelled "main" is
// preferred, then the first label in the map's sorted order; with no windows the answer is null.
WebKitWebView* ShellAccess::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::lock_guard lock(shell->windows_mutex_);
  auto it = shell->windows_.find(std::string_view("main"));
  if (it == shell->windows_.end()) it = shell->windows_.begin();
  return it == shell->windows_.end() ? nullptr : it->second->view;
}

void ShellAccess::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Dereferenced without a test because the constructor connects this handler only when automation
  // is set. Connecting it elsewhere would need the same condition.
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

// The options are moved into the member first, since the handlers registered below read them on
// later requests. The context keeps the address of this object as their user data, so a Shell must
// stay where it was built, which is why it cannot be copied.
Shell::Shell(ShellOptions options) : options_(std::move(options)) {
  WebKitWebContext* context = webkit_web_context_new();
  context_ = context;
  webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(), &ShellAccess::on_scheme_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context, kIpcScheme, &ShellAccess::on_ipc_request, this, nullptr);
  // These pointers borrow from options_ and from constants and are used only within this
  // constructor.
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
  // With no usable language the engine keeps its own default instead of being given an empty list.
  if (!languages.empty()) {
    std::vector<const char*> list;
    for (const auto& tag : languages) list.push_back(tag.c_str());
    // WebKit takes the list as a null-terminated array, so the end marker is required. The texts
    // belong to languages, which outlives the call.
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&ShellAccess::on_automation_started), this);
  }
}

// Raises destroying_ before the first window goes, because the destroy handlers run inside
// gtk_widget_destroy. The context is released last, after the views that were made on it.
Shell::~Shell() {
  destroying_ = true;
  std::vector<GtkWidget*> widgets;
  {
    // The widgets are collected under the lock but destroyed outside it. Destroying them inside
    // the loop would change the map while it is being walked, and a handler taking this
    // non-recursive mutex would deadlock.
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, win] : windows_) widgets.push_back(win->window);
  }
  for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);  // on_destroy releases each record
  if (context_) g_object_unref(static_cast<WebKitWebContext*>(context_));
}

void Shell::emit(std::string window, std::string event, std::string payload_json) {
  post_to_main([this, window = std::move(window), event = std::move(event), payload = std::move(payload_json)] {
    // The event name is quoted and escaped as a JSON string, but the payload goes in as it is, so
    // it has to be one complete JSON value. Event tick with payload {"n":1} becomes
    // window.__mavrenEmit && window.__mavrenEmit("tick", {"n":1}); and the leading test makes it a
    // no-op in a page that lacks the bridge.
    std::string script = "window.__mavrenEmit && window.__mavrenEmit(" + nlohmann::json(event).dump() + ", " +
                         payload + ");";
    // The views are copied out first so that the mutex is not held while calling into WebKit. They
    // stay valid because windows are created and destroyed on this same thread.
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
      // A length of -1 means the script is read up to its first NUL character. No callback is
      // given, so results and script errors are not reported back.
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  });
}

void Shell::run() {
  // Covers a quit that was carried out before the loop started. It found no loop to stop, so
  // without this test run() would block with nothing left to end it.
  if (quit_requested_) return;
  gtk_main();
}

// Posting puts both the flag and the GTK call on the main thread, so a plain bool is enough
// although any thread may call this.
void Shell::quit() {
  post_to_main([this] {
    quit_requested_ = true;
    // gtk_main_quit needs a running loop; when there is none yet, the flag alone does the work
    // through run().
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::vector<MonitorDetails> monitor_details() {
  std::vector<MonitorDetails> monitors;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return monitors;
  // May be null when the display names no primary monitor; then no entry is marked primary, since
  // null entries are skipped below.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    // GDK reports positions and sizes in scaled units, so each monitor is converted with its own
    // factor. At scale 2, a monitor at x 1920 with size 1920 by 1080 becomes x 3840 with size 3840
    // by 2160.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    auto physical = [scale](const GdkRectangle& r) {
      return MonitorRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
    };
    GdkRectangle area, work;
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK owns this text and it may be null, so it is copied into the record, with an empty string
    // in place of null.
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

// Each lookup depends on the one before, so a missing display, seat or pointer all end in an empty
// result.
std::optional<std::pair<int, int>> pointer_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // Uses the factor of the monitor under the pointer, the same one monitor_details applies to that
  // monitor's area, so the two can be compared. At scale 2 the point 500, 300 becomes 1000, 600;
  // with no monitor found it stays as it is.
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return std::pair{x * scale, y * scale};
}

bool pointer_button_held() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask{};
  // Asks the device for its state at the root window instead of tracking press and release events,
  // so it also works when another client has the pointer grabbed.
  gdk_device_get_state(pointer, gdk_screen_get_root_window(gdk_display_get_default_screen(display)), nullptr, &mask);
  // The mask also carries modifier keys such as Shift, so it is narrowed to the first three
  // buttons. Shift alone gives false.
  return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
}

bool prefers_dark_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // g_object_get hands back a newly allocated copy of the theme name, which is why it is freed
  // once it has been copied into name. The closing null ends the argument list.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  // Either sign is enough. The name test is case-sensitive and looks at the ending only:
  // "Adwaita-dark" counts, "Adwaita" does not.
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

std::string web_engine_version() {
  // These functions ask the library loaded at run time, whereas the header macros would give the
  // version the program was built against.
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

// The order matters: the main thread is marked first, and the program name is set before GTK
// starts because GDK derives the default window class from it.
bool start_toolkit(std::string_view program_name) {
  mark_main_thread();
  g_set_prgname(std::string(program_name).c_str());
  // The tray item answers the application name (else the program name) for an empty title, where the page may
  // ask for an empty one. Every window and dialog carries its own title, so nothing else misses the name.
  g_set_application_name("");
  // Unlike gtk_init, this returns false when no display can be opened instead of ending the
  // process, so the caller can react.
  return gtk_init_check(nullptr, nullptr);
}

// The view refers to a literal with static storage, so it stays valid for the life of the program.
std::string_view bridge_script() { return kBridgeScript; }

}  // namespace mavren::platform::gtk
