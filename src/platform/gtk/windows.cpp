// The shell's windows: creating them with their web views, their operations and geometry, and the toolkit's
// window signals turned into window events and facts.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/notices.h"
#include "platform/gtk/shell.h"
#include "platform/gtk/shell_access.h"
#include "platform/gtk/shell_window.h"

namespace mavren::platform::gtk {

// Creates the shell's top-level windows, each holding one WebKit view, and operates on them by
// label. create_window fills a Window record, gives its address to the GTK signal handlers as
// their data and stores it in windows_, where it stays until on_destroy takes it out. The handlers
// turn GTK's signals into stored facts and into calls of options_.on_window_event, while the
// operations reach the widgets through with_window. Several with_window callbacks lock
// windows_mutex_ themselves, so with_window must have released that mutex before it runs them.
gboolean ShellAccess::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  auto& handler = win->shell->options_.on_window_event;
  // With no handler set, `keep` is false and the window closes. A handler that returns true keeps
  // both the window and its record.
  bool keep = handler && handler(win->label, WindowEvent{WindowEventKind::close_requested});
  return keep ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

gboolean ShellAccess::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  auto& handler = win->shell->options_.on_window_event;
  // create_window and put_back set `placing` before a show and on_map_event clears it. Configure
  // events in between come from the window being put on the screen, so they update the stored
  // geometry without an event.
  if (win->placing) {
    win->x = event->x;
    win->y = event->y;
    win->width = event->width;
    win->height = event->height;
    return FALSE;
  }
  // Position and size are compared separately, so one configure event can give a move, a resize,
  // both or neither. Dragging the left edge, for instance, changes x and the width and reports
  // both.
  if (event->x != win->x || event->y != win->y) {
    win->x = event->x;
    win->y = event->y;
    // `place` holds what gtk_window_get_position returns, because that is the value
    // gtk_window_move takes back in put_back; the event's own x and y are kept apart from it. An
    // unmapped window leaves the last good place alone.
    if (gtk_widget_get_mapped(widget)) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
      win->place = std::pair{x, y};
    }
    // The event carries the toolkit's units as they came; position() and size(), by contrast,
    // multiply by the scale factor.
    if (handler) handler(win->label, WindowEvent{WindowEventKind::moved, win->x, win->y});
  }
  if (event->width != win->width || event->height != win->height) {
    win->width = event->width;
    win->height = event->height;
    if (handler) handler(win->label, WindowEvent{WindowEventKind::resized, 0, 0, win->width, win->height});
  }
  return FALSE;
}

gboolean ShellAccess::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  GdkWindowState state = event->new_window_state;
  // Has to be read before the new state overwrites it, since only the change from maximized to
  // normal releases the kept geometry below.
  const bool was_maximized = win->maximized;
  win->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  win->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  win->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // A maximized or fullscreen window is not resized by its edges, so the grips go and the page
  // gets the pointer there again.
  for (GtkWidget* grip : win->grips) gtk_widget_set_visible(grip, !win->maximized && !win->fullscreen);
  std::optional<std::pair<int, int>> size, place;
  {
    std::lock_guard lock(win->shell->windows_mutex_);
    // From here `maximized` itself tells the state; the flag only bridges the time between asking
    // for it and this event.
    if (win->maximized) win->maximize_asked = false;
    if (was_maximized && !win->maximized) {
      // Emptying the values while taking them makes them apply once. A resize to 800 by 600 asked
      // for while maximized is carried out at this unmaximize and not again at the next one.
      size = std::exchange(win->normal_size, std::nullopt);
      place = std::exchange(win->normal_place, std::nullopt);
    }
  }
  // Applied after the lock is released, so that a handler run from these GTK calls can take
  // windows_mutex_ itself.
  if (size) gtk_window_resize(GTK_WINDOW(win->window), size->first, size->second);
  if (place) gtk_window_move(GTK_WINDOW(win->window), place->first, place->second);
  return FALSE;
}
gboolean ShellAccess::on_grip_press(GtkWidget* grip, GdkEventButton* event, gpointer) {
  // A double click also arrives as GDK_2BUTTON_PRESS, which must not start a second drag.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // GDK_WINDOW_EDGE_NORTH_WEST is 0 and is therefore stored as a null pointer. A grip without the
  // "edge" data would read back as that same corner, so each grip needs its data set.
  auto edge = static_cast<GdkWindowEdge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(grip), "edge")));
  // The window manager runs the resize from here on. It needs root coordinates and the time of the
  // press, which is why the event's own values are passed.
  gtk_window_begin_resize_drag(GTK_WINDOW(gtk_widget_get_toplevel(grip)), edge, static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}
// Puts the edges and then the corners (so that they lie above the edges) over the page in `overlay`.
void ShellAccess::add_resize_edges(Shell::Window* win, GtkWidget* overlay) {
  constexpr int kEdge = 5;     // pixels of the page along each side
  constexpr int kCorner = 12;  // pixels of either side that make up a corner
  struct Grip {
    GdkWindowEdge edge;
    const char* cursor;
    GtkAlign halign, valign;
    int width, height;  // -1: the whole side
  };
  // The alignment picks the side and the size request its thickness: north fills the width, sits
  // at the top and asks for -1 by 5, a strip 5 pixels high. The 12 by 12 north-west corner then
  // covers the first 12 pixels of both the north and the west strip.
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
    // The cursor name travels as the handler's data. It is a string literal, so it outlives the
    // grip, and on_grip_realize only reads it, which makes the const_cast harmless.
    g_signal_connect(grip, "realize", G_CALLBACK(&ShellAccess::on_grip_realize), const_cast<char*>(g.cursor));
    g_signal_connect(grip, "button-press-event", G_CALLBACK(&ShellAccess::on_grip_press), nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), grip);
    gtk_widget_show(grip);
    // Borrowed pointers: the overlay owns the grips, and the list is there for on_window_state to
    // show and hide them.
    win->grips.push_back(grip);
  }
}
// The cursor belongs to the GDK window, which exists only once the widget is realized, so it
// cannot be set when the grip is made. A theme without that name gives a null cursor, and the grip
// then shows its parent's. The GDK window holds its own reference, so this one is dropped.
void ShellAccess::on_grip_realize(GtkWidget* grip, gpointer name) {
  GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(grip), static_cast<const char*>(name));
  gdk_window_set_cursor(gtk_widget_get_window(grip), cursor);
  if (cursor) g_object_unref(cursor);
}

// Connected to both focus-in and focus-out; event->in tells them apart. FALSE lets GTK's own focus
// handling go on, which passes the focus to the web view.
gboolean ShellAccess::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  win->focused = event->in != 0;
  auto& handler = win->shell->options_.on_window_event;
  if (handler)
    handler(win->label, WindowEvent{event->in ? WindowEventKind::focused : WindowEventKind::blurred});
  return FALSE;
}

gboolean ShellAccess::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  std::lock_guard lock(win->shell->windows_mutex_);  // read by a drag the page asks for, off this thread
  // GTK reports a double click as press, release, press and then GDK_2BUTTON_PRESS. The second
  // plain press clears press_repeated and the event after it sets it, so begin_move_drag refuses
  // until the next single press.
  if (event->type == GDK_BUTTON_PRESS) {
    win->press_button = event->button;
    win->press_x = event->x_root;
    win->press_y = event->y_root;
    win->press_time = event->time;
    win->press_repeated = false;
  } else if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
    win->press_repeated = true;
  }
  return FALSE;  // the page gets it as well
}

gboolean ShellAccess::on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  // Ends the quiet phase that create_window or put_back began; from here on_configure reports
  // differences again.
  win->placing = false;
  // Where the window manager has put the window is where it comes back to when shown again: it is where the
  // user last saw it. It is no move or resize of the user's, also when its configure event comes only after
  // the map (as on a busy machine), so it is taken as the window's last known geometry, and nothing is told.
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    // With these values stored, a late configure event with the same geometry finds no difference
    // in on_configure and reports nothing.
    gdk_window_get_origin(gdk, &win->x, &win->y);
    gdk_window_get_geometry(gdk, nullptr, nullptr, &win->width, &win->height);
  }
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  std::lock_guard lock(win->shell->windows_mutex_);
  win->place = std::pair{x, y};
  return FALSE;
}
// Follows GTK's show and hide of the widget, so a minimized window still counts as visible.
void ShellAccess::on_show(GtkWidget*, gpointer data) { static_cast<Shell::Window*>(data)->visible = true; }
void ShellAccess::on_hide(GtkWidget*, gpointer data) { static_cast<Shell::Window*>(data)->visible = false; }

void ShellAccess::on_destroy(GtkWidget*, gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  Shell* shell = win->shell;
  // Copied because the handler below is given the label after the record has left the map.
  std::string label = win->label;
  std::unique_ptr<Shell::Window> gone;
  bool none_left = false;
  {
    std::lock_guard lock(shell->windows_mutex_);
    auto it = shell->windows_.find(label);
    if (it != shell->windows_.end()) {
      // The record leaves the map under the lock but lives on in `gone` until this function
      // returns, so `win` stays valid for the cleanup. By the time the handler hears of the
      // destruction, has_window already answers false for the label.
      gone = std::move(it->second);
      shell->windows_.erase(it);
    }
    none_left = shell->windows_.empty();
  }
  if (gone && gone->content) {
    // The content manager can outlive the record if something else still refers to it. Handlers
    // that carry the record as their data must go first, or they would be called with a freed
    // pointer. The unref gives up the reference taken in create_window.
    g_signal_handlers_disconnect_by_data(gone->content, gone.get());
    g_object_unref(gone->content);
  }
  // When the shell itself is being torn down, its windows go without events and without another
  // quit.
  if (shell->destroying_) return;
  if (shell->options_.on_window_event) shell->options_.on_window_event(label, WindowEvent{WindowEventKind::destroyed});
  if (none_left) shell->quit();
}

namespace {
// A page that dies this often within the span is not brought back again: reloading it only loops.
constexpr std::size_t kPageDeathsAllowed = 3;
// In microseconds, the unit of g_get_monotonic_time.
constexpr gint64 kPageDeathSpan = 60 * G_USEC_PER_SEC;
}  // namespace

// The page's web process ended (a crash, the memory limit, a kill): the window would go on showing its
// last frame, dead. A new web process loads the page again, which takes up the client's state as at start.
void ShellAccess::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
  auto* win = static_cast<Shell::Window*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // the shell's own doing
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const gint64 now = g_get_monotonic_time();
  // Only deaths of the last 60 seconds count, this one included. Deaths at 0, 30 and 50 s make
  // three, and the page stays down; at 0, 30 and 70 s the first has expired, two are left, and the
  // page is loaded again.
  std::erase_if(win->page_deaths, [now](gint64 at) { return now - at > kPageDeathSpan; });
  win->page_deaths.push_back(now);
  auto log = logger("mavren_client_lib::shell");
  if (win->page_deaths.size() >= kPageDeathsAllowed) {
    log->error("the page of window {} {}, {} times within {} s: it is not loaded again", win->label, why,
               win->page_deaths.size(), kPageDeathSpan / G_USEC_PER_SEC);
    ask(DialogKind::error, gtk_window_get_title(GTK_WINDOW(win->window)),
        "页面反复意外终止,已停止重新载入。请退出并重新启动客户端。\n"
        "The page stopped unexpectedly again and again and is no longer reloaded. Quit and start the client again.",
        false, [](bool) {});
    return;
  }
  log->error("the page of window {} {}: loading it again", win->label, why);
  webkit_web_view_reload(view);
}

bool Shell::create_window(const WindowSpec& window_spec) {
  auto win = std::make_unique<Window>();
  win->shell = this;
  win->label = window_spec.label;
  win->sticky = window_spec.sticky;
  {
    // The label is checked before any widget exists, so a duplicate leaves nothing to undo. The
    // lock is not held from here to the emplace below, so two calls for the same label must not
    // overlap; creating windows on GTK's main thread only keeps to that.
    std::lock_guard lock(windows_mutex_);
    if (windows_.count(window_spec.label)) return false;
  }
  win->content = webkit_user_content_manager_new();
  // The bridge exists only in the shell's own pages.
  std::string own_pages = options_.scheme + "://*/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(win->content, script);
  // The content manager holds its own reference to the script.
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
  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence g_object_new with properties. The casts matter because the arguments
  // are variadic and are read by the property's type.
  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                           "user-content-manager", win->content, "is-controlled-by-automation",
                                           static_cast<gboolean>(options_.automation.has_value()), nullptr));
  g_object_unref(settings);
  g_signal_connect(win->view, "decide-policy", G_CALLBACK(&ShellAccess::on_decide_policy), win.get());
  g_signal_connect(win->view, "web-process-terminated", G_CALLBACK(&ShellAccess::on_web_process_terminated),
                   win.get());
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
    // Transparency needs both an RGBA visual and a running compositor; without either the window
    // stays opaque. The visual has to be set before the window is realized.
    if (rgba && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(win->view, &clear);
    }
  }
  GdkGeometry geometry{};
  int hints = 0;
  // One hint covers both dimensions, so a missing one needs a value that does not limit: 0 for the
  // minimum, G_MAXSHORT (32767) for the maximum. A min_width of 400 alone becomes 400 by 0.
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

  // Moving the unique_ptr into the map does not move the record, so this address, already given to
  // the view's handlers as win.get(), holds until on_destroy removes it.
  Window* raw = win.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(&ShellAccess::on_delete), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(&ShellAccess::on_configure), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(&ShellAccess::on_window_state), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(&ShellAccess::on_focus), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(&ShellAccess::on_focus), raw);
  g_signal_connect(window, "show", G_CALLBACK(&ShellAccess::on_show), raw);
  g_signal_connect(window, "map-event", G_CALLBACK(&ShellAccess::on_map_event), raw);
  // Connected to the view, not the window: the handler runs before the view's own, whereas a press
  // the view consumes would never reach the window.
  g_signal_connect(win->view, "button-press-event", G_CALLBACK(&ShellAccess::on_button_press), raw);
  g_signal_connect(window, "hide", G_CALLBACK(&ShellAccess::on_hide), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(&ShellAccess::on_destroy), raw);
  {
    // Stored before the window is maximized, loaded or shown, so that signals from those steps
    // find it under its label.
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(window_spec.label, std::move(win));
  }

  if (window_spec.maximized) {
    // Set before the request, so that a resize or move arriving before GTK reports the state is
    // kept for the normal window.
    raw->maximize_asked = true;
    gtk_window_maximize(GTK_WINDOW(window));
  }
  if (window_spec.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  // The address needs exactly one slash after the host: an empty path gives "://localhost/",
  // "a.html" becomes "/a.html", and "/a.html" stays as it is.
  std::string url = options_.scheme + "://localhost" + (window_spec.path.empty() || window_spec.path[0] != '/' ? "/" : "") + window_spec.path;
  webkit_web_view_load_uri(raw->view, url.c_str());
  // The view is shown even if the window stays hidden, because show() later shows only the window
  // and would otherwise bring up an empty one.
  gtk_widget_show(GTK_WIDGET(raw->view));
  if (window_spec.visible) {
    // Must precede the show, or the first configure events would be reported as the user's moves
    // and resizes.
    raw->placing = true;
    gtk_widget_show(window);
    if (window_spec.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return true;
}

bool Shell::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return windows_.find(label) != windows_.end();
}

// put_back comes first because it acts only on a hidden window. Deiconify then covers a window
// that is shown but minimized, for which the show alone does nothing.
void Shell::show_and_focus(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [this, label](GtkWindow* window, WebKitWebView*) {
    put_back(label, window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
  });
}

// The record, the page and the last place all stay, so show() can bring the window back where it
// was.
void Shell::hide(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_widget_hide(GTK_WIDGET(window)); });
}

// Destroys the window without asking: no delete-event is sent, so on_delete has no say.
// request_close is the way that asks the handler first.
void Shell::close(std::string_view label) {
  with_window(windows_, windows_mutex_, label,
              [](GtkWindow* window, WebKitWebView*) { gtk_widget_destroy(GTK_WIDGET(window)); });
}

void Shell::maximize(std::string_view label) {
  {
    std::lock_guard lock(windows_mutex_);
    // Marked before the request goes out, so that keep_for_normal already holds back geometry set
    // between here and the window-state event.
    if (auto it = windows_.find(label); it != windows_.end()) it->second->maximize_asked = true;
  }
  with_window(windows_, windows_mutex_, label, [](GtkWindow* window, WebKitWebView*) { gtk_window_maximize(window); });
}

void Shell::set_fullscreen(std::string_view label, bool fullscreen) {
  with_window(windows_, windows_mutex_, label, [fullscreen](GtkWindow* window, WebKitWebView*) {
    fullscreen ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
  });
}

void Shell::open_devtools(std::string_view label) {
  with_window(windows_, windows_mutex_, label, [](GtkWindow*, WebKitWebView* view) {
    // WebKit offers the inspector only with this setting on, so it has to come first.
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

// Prepares a hidden window to reappear where it was, and must be called before the show. A visible
// window is left alone, so showing it again neither moves it nor starts a quiet phase that no map
// event would end.
void Shell::put_back(std::string_view label, void* gtk_window) {
  auto* window = static_cast<GtkWindow*>(gtk_window);
  if (gtk_widget_get_visible(GTK_WIDGET(window))) return;
  std::optional<std::pair<int, int>> place;
  bool sticky = false;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    place = it->second->place;
    sticky = it->second->sticky;
    // Stays set until on_map_event, so that the configure events of the coming show are not told
    // as moves.
    it->second->placing = true;
  }
  if (sticky) gtk_window_stick(window);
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
  // Decides by the last state on_window_state stored. An unknown label gives default facts, and
  // the call below then finds no window.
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
    // The press is copied under the lock, as on_button_press writes it on the main thread. A
    // double click does not become a drag.
    if (it == windows_.end() || it->second->press_repeated) return;
    button = it->second->press_button;
    x = it->second->press_x;
    y = it->second->press_y;
    time = it->second->press_time;
  }
  with_window(windows_, windows_mutex_, label, [&](GtkWindow* window, WebKitWebView*) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    // No press has been recorded for this window yet, so the drag starts from the pointer's
    // present position with the primary button.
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
    // The state bits of buttons 1 to 5 lie side by side, so button 3 tests GDK_BUTTON1_MASK << 2,
    // which is GDK_BUTTON3_MASK. Higher buttons have no bit. If the button is already up, no
    // release would come to end the drag, so none is begun.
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
  // Stays empty when there is no window with the label. Otherwise a 400 by 300 reading at scale
  // factor 2 comes back as 800 by 600; move and resize divide by the same factor.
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
  // The corner including the window manager's frame, whereas inner_position gives the origin of
  // the window's own area.
  return physical_pair(windows_, windows_mutex_, label, &gtk_window_get_position);
}

std::optional<std::pair<int, int>> Shell::size(std::string_view label) const {
  return physical_pair(windows_, windows_mutex_, label, &gtk_window_get_size);
}

std::optional<std::pair<int, int>> Shell::inner_position(std::string_view label) const {
  return physical_pair(windows_, windows_mutex_, label, [](GtkWindow* window, int* x, int* y) {
    // The GDK window exists only after the widget is realized; before that, the toolkit's position
    // is the nearest answer.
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
      // The frame extents include the window manager's decorations, which gtk_window_get_size
      // leaves out.
      gdk_window_get_frame_extents(gdk, &frame);
      *width = frame.width;
      *height = frame.height;
    } else {
      gtk_window_get_size(window, width, height);
    }
  });
}

// Returns true when the value was stored for later, and the caller must then not apply it. While
// the window is maximized, or has been asked to be, each new value replaces the one before, and
// on_window_state applies the last when the window returns to normal.
bool Shell::keep_for_normal(std::string_view label, bool is_size, std::pair<int, int> value) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  Window& win = *it->second;
  if (!win.maximized && !win.maximize_asked) return false;
  (is_size ? win.normal_size : win.normal_place) = value;
  return true;
}

void Shell::move(std::string_view label, int x, int y) {
  with_window(windows_, windows_mutex_, label, [&](GtkWindow* window, WebKitWebView*) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    {
      std::lock_guard lock(windows_mutex_);
      // Recorded even if the window is hidden or maximized, so that put_back uses the new place at
      // the next show. The division drops the remainder: x = 301 at scale 2 is stored as 150,
      // which position() would give as 300.
      if (auto it = windows_.find(label); it != windows_.end()) it->second->place = std::pair{x / scale, y / scale};
    }
    if (!keep_for_normal(label, false, {x / scale, y / scale})) gtk_window_move(window, x / scale, y / scale);
  });
}

void Shell::resize(std::string_view label, int width, int height, bool logical) {
  with_window(windows_, windows_mutex_, label, [=, this](GtkWindow* window, WebKitWebView*) {
    const int scale = logical ? 1 : gtk_widget_get_scale_factor(GTK_WIDGET(window));
    // GTK accepts only sizes above zero, and the division can reach it: 1 pixel at scale 2 gives
    // 0, which is raised to 1.
    const std::pair<int, int> size{std::max(1, width / scale), std::max(1, height / scale)};
    if (!keep_for_normal(label, true, size)) gtk_window_resize(window, size.first, size.second);
  });
}

// The limits are in the toolkit's units, not scaled. Each call replaces the earlier hints, those
// of create_window included, so leaving out both pairs lifts all limits.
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
  // Takes its arguments by value, so the caller may go on before the task runs. `done` is called
  // once on the main loop, with nullopt for success. The shell has to outlive the posted task,
  // which holds `this`.
  post_to_main([this, label = std::move(label), agent = std::move(user_agent), done = std::move(done)] {
    bool found = false;
    std::optional<std::string> failure;
    with_window(windows_, windows_mutex_, label, [&](GtkWindow*, WebKitWebView* view) {
      found = true;
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_user_agent(settings, agent.c_str());
      // Read back because the setter returns nothing: a string WebKit refuses would otherwise pass
      // as set.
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
    // Whether the window is above others is known from the GDK state alone, so before the window
    // is realized this is false, whatever was asked for.
    const bool above = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE);
    traits = WindowTraits{title ? title : "", gtk_window_get_decorated(window) != FALSE,
                          gtk_window_get_resizable(window) != FALSE, gtk_window_get_deletable(window) != FALSE, above,
                          gtk_widget_get_sensitive(GTK_WIDGET(window)) != FALSE};
  });
  return traits;
}

// Answers from the record the signal handlers keep, without calling GTK. The facts therefore
// change when GTK reports a state, not when an operation asks for it.
std::optional<WindowFacts> Shell::window_facts(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = *it->second;
  return WindowFacts{w.visible, w.minimized, w.maximized, w.fullscreen, w.focused};
}

// Returns copies in the map's sorted order, so the caller can go through them while windows open
// and close; a label may be gone by the time it is used.
std::vector<std::string> Shell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, win] : windows_) labels.push_back(label);
  return labels;
}

}  // namespace mavren::platform::gtk
