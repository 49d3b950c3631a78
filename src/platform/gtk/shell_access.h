// Internal to the GTK shell: the toolkit's and the engine's callbacks, which reach the shell's private parts
// through this friend, and the names of the shell's own URI schemes. Each group is defined beside what it
// serves: the page scheme, the navigation policy and automation in shell.cpp, the ipc scheme in
// ipc_scheme.cpp, the asset scheme in asset_scheme.cpp, the window signals in windows.cpp.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/shell.h"

namespace mavren::platform::gtk {

// Calls travel as POSTs to <kIpcScheme>://localhost/<percent-encoded name>: the request names the frame that
// sent it by its Origin header, which the page cannot set. The body is the arguments' JSON text, or the raw
// bytes (application/octet-stream). Every answer comes back as {"ok": value} or {"err": value}, so a
// rejection reaches the page as the value itself.
inline constexpr char kIpcScheme[] = "ipc";
// Local files of the asset scope, for the page's own pages only.
inline constexpr char kAssetScheme[] = "asset";

struct ShellAccess {
  // shell.cpp
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  // Answers a request of any of the schemes; takes `headers`. The body goes out between `prefix` and `suffix`
  // (text that outlives the stream, such as literals) without being copied: an answer may be megabytes (a
  // long list), and this runs on the main thread.
  static void finish(WebKitURISchemeRequest* request, guint status, const char* mime, std::string body,
                     SoupMessageHeaders* headers, std::string_view prefix = {}, std::string_view suffix = {});
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

  // ipc_scheme.cpp
  static void finish_call(WebKitURISchemeRequest* request, const std::string& page_origin, guint status,
                          std::string json, std::string_view prefix = {}, std::string_view suffix = {});
  static std::optional<std::string> read_body(WebKitURISchemeRequest* request);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);
  static bool call_id(const char* id);
  static void send_part_to(Shell& shell, const std::string& window, const std::string& id, const std::string& part);

  // asset_scheme.cpp
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);

  // windows.cpp
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean on_grip_press(GtkWidget* grip, GdkEventButton* event, gpointer);
  static void add_resize_edges(Shell::Window* win, GtkWidget* overlay);
  static void on_grip_realize(GtkWidget* grip, gpointer name);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data);
  static void on_show(GtkWidget*, gpointer data);
  static void on_hide(GtkWidget*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
};

}  // namespace mavren::platform::gtk
