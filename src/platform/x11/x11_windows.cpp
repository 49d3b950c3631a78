#include "platform/x11/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mavren::platform::x11 {
namespace {

// Xlib reports a failed request (a window that vanished while it was read) to one process-wide handler,
// whose default ends the process. Errors on our own connections are dropped; others go to the handler that
// was there before (GDK's).
std::mutex g_ours_mutex;                 // guards g_ours
std::vector<Display*> g_ours;
XErrorHandler g_previous = nullptr;      // written once, before any of our connections exists

int drop_own_errors(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_ours_mutex);
    if (std::find(g_ours.begin(), g_ours.end(), display) != g_ours.end()) return 0;
  }
  return g_previous != nullptr ? g_previous(display, event) : 0;
}

struct Connection {
  Display* display = nullptr;
  Connection() {
    static std::once_flag installed;
    std::call_once(installed, [] { g_previous = XSetErrorHandler(&drop_own_errors); });
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    std::lock_guard lock(g_ours_mutex);
    g_ours.push_back(display);
  }
  ~Connection() {
    if (display == nullptr) return;
    XCloseDisplay(display);
    std::lock_guard lock(g_ours_mutex);
    g_ours.erase(std::find(g_ours.begin(), g_ours.end(), display));
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type, long max_longs) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, max_longs, False, type, &p.type, &p.format, &p.count, &after, &data) !=
      Success)
    return std::nullopt;
  p.data.reset(data);
  if (p.type == None || data == nullptr) return std::nullopt;
  return p;
}

struct Atoms {
  Atom client_list, wm_state, net_wm_pid, net_wm_name, utf8_string;
  explicit Atoms(Display* d)
      : client_list(XInternAtom(d, "_NET_CLIENT_LIST", False)),
        wm_state(XInternAtom(d, "WM_STATE", False)),
        net_wm_pid(XInternAtom(d, "_NET_WM_PID", False)),
        net_wm_name(XInternAtom(d, "_NET_WM_NAME", False)),
        utf8_string(XInternAtom(d, "UTF8_STRING", False)) {}
};

// Format-32 data comes back as an array of long, whatever the width of long.
std::vector<unsigned long> cardinals(const Property& p) {
  if (p.format != 32) return {};
  const auto* values = reinterpret_cast<const unsigned long*>(p.data.get());
  return std::vector<unsigned long>(values, values + p.count);
}

bool has_property(Display* d, Window w, Atom name) {
  return read_property(d, w, name, AnyPropertyType, 1).has_value();
}

// A title's worth of text (1023 UTF-16 units are at most 4092 bytes of UTF-8): 1024 longs is plenty.
constexpr long kTitleLongs = 1024;

std::string window_title(Display* d, Window w, const Atoms& atoms) {
  if (auto p = read_property(d, w, atoms.net_wm_name, atoms.utf8_string, kTitleLongs); p && p->format == 8) {
    return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);
  }
  // WM_NAME may be STRING (Latin-1) or COMPOUND_TEXT: let Xlib convert it.
  XTextProperty text{};
  if (XGetWMName(d, w, &text) == 0 || text.value == nullptr) return {};
  std::unique_ptr<unsigned char, XFreeDeleter> value(text.value);
  char** list = nullptr;
  int count = 0;
  std::string title;
  if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && list != nullptr) {
    if (count > 0 && list[0] != nullptr) title = list[0];
    XFreeStringList(list);
  }
  return title;
}

// With no client list: the windows of the tree that carry WM_STATE or _NET_WM_PID; a window without either
// (a window manager's frame) is searched below.
void walk_tree(Display* d, Window w, const Atoms& atoms, int depth, std::vector<Window>& out) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, w, &root_return, &parent, &children, &count) == 0) return;
  std::unique_ptr<Window, XFreeDeleter> owned(children);
  for (unsigned int i = 0; i < count; ++i) {
    const Window child = children[i];
    if (has_property(d, child, atoms.wm_state) || has_property(d, child, atoms.net_wm_pid)) {
      out.push_back(child);
    } else if (depth < 4) {
      walk_tree(d, child, atoms, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<meeting::TopWindow> X11WindowSource::top_level_windows() {
  Connection connection;
  Display* d = connection.display;
  if (d == nullptr) return {};
  const Atoms atoms(d);
  const Window root = DefaultRootWindow(d);

  std::vector<Window> clients;
  if (auto list = read_property(d, root, atoms.client_list, XA_WINDOW, 65536)) {
    for (unsigned long id : cardinals(*list)) clients.push_back(static_cast<Window>(id));
  } else {
    walk_tree(d, root, atoms, 0, clients);
  }

  std::vector<meeting::TopWindow> windows;
  for (Window w : clients) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w, &attributes) == 0) continue;  // gone meanwhile
    meeting::TopWindow window;
    if (auto pid = read_property(d, w, atoms.net_wm_pid, XA_CARDINAL, 1)) {
      auto values = cardinals(*pid);
      if (!values.empty() && values[0] > 0 && values[0] <= 0xFFFFFFFFul)
        window.pid = static_cast<std::uint32_t>(values[0]);
    }
    // A minimised client is unmapped but stays the user's window, as WM_STATE Iconic (3) tells.
    bool iconic = false;
    if (auto state = read_property(d, w, atoms.wm_state, atoms.wm_state, 2)) {
      auto values = cardinals(*state);
      iconic = !values.empty() && values[0] == IconicState;
    }
    window.visible = attributes.map_state == IsViewable || iconic;
    window.title = meeting::cut_utf16_units(window_title(d, w, atoms));
    windows.push_back(std::move(window));
  }
  return windows;
}

}  // namespace mavren::platform::x11
