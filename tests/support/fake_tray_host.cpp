// A stand-in for a desktop's tray host and notification daemon on the session bus, for system and end-to-end
// tests: it owns org.kde.StatusNotifierWatcher and org.freedesktop.Notifications and reports on standard
// output, one line each:
//   ready                      both names are owned
//   item <bus name> <path>     a StatusNotifierItem registered
//   notify <summary>|<body>    a notification arrived
// Commands on standard input, one line each (answered on standard output):
//   labels                     -> labels <label>|<label>|...   (the item's menu, separators left out)
//   title                      -> title <the item's Title>
//   click <label>              -> clicked <label>, or missing <label>
//   caps <cap>,<cap>,...       -> caps set  (the notification server's capabilities from now on; "body",
//                                 "actions" at start)
// Stop it by its PID.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// D-Bus introspection data for the watcher. GDBus uses it to check incoming calls against the
// declared argument types before on_watcher_call sees them, so the g_variant_get there can rely on
// a single string. A method or property missing here is refused by GDBus and never reaches the
// handlers.
const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

// The argument order fixes the child indexes read in on_notifications_call: counting from 0,
// argument 3 is the summary and argument 4 the body. The interface declares no properties, which
// is why its vtable in main has no property getter.
const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

// The state below has no lock: the D-Bus handlers, the name callbacks and the stdin commands are
// all dispatched by the one main loop that main runs.
GDBusConnection* bus = nullptr;
std::vector<std::string> capabilities = {"body", "actions"};
// The item that registered last; a new registration replaces it. An empty item_name means no item
// has registered yet.
std::string item_name, item_path;
// Starts at 1 because the notification specification does not allow 0 as an id.
guint32 next_id = 1;
int owned = 0;

// The flush matters when standard output is a pipe: stdio would then hold lines back in its
// buffer, and a test waiting for an answer would not see it.
void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Reads one property from the registered item. The caller owns the returned value and must unref
// it; nullptr means no item has registered or the call failed. The call blocks the main loop for
// up to 5000 ms, so requests to this process are not handled in the meantime.
GVariant* item_property(const char* name) {
  if (item_name.empty()) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, item_name.c_str(), item_path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Get answers a tuple holding a variant; "v" unwraps it and gives a new reference to the inner
  // value, so the value outlives the reply released next.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The id is kept beside the label because the menu's Event call addresses an entry by id, while
// the test names it by label.
struct Entry {
  gint32 id;
  std::string label;
};

// Flattens one menu node and everything below it into out, a parent before its children, so labels
// come out in the order the menu shows them. A node without a label adds no entry, but its
// children are still visited.
void collect(GVariant* layout, std::vector<Entry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  const char* label = nullptr;
  const char* type = nullptr;
  // "&s" borrows the string from props instead of copying it. That holds only until props is
  // unreferenced at the end, so the label is copied into the Entry before then. When a key is
  // absent the pointer stays nullptr.
  g_variant_lookup(props, "label", "&s", &label);
  g_variant_lookup(props, "type", "&s", &type);
  if (label && !(type && std::string(type) == "separator")) out.push_back({id, label});
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // The "v" format hands out a new reference each time, so every child has to be released inside
  // the loop.
  while (g_variant_iter_next(&iter, "v", &child)) {
    collect(child, out);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

// Fetches the menu afresh on each call, so the entries reflect the item's current state. It also
// sets menu_path, which the click command needs to address its Event. The result is empty when
// there is no item, no Menu property or no reply.
std::vector<Entry> menu_entries(std::string& menu_path) {
  std::vector<Entry> entries;
  GVariant* menu = item_property("Menu");
  if (!menu) return entries;
  menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  // Parent 0 is the root, depth -1 asks for all levels, and an empty list of names asks for all
  // properties. The reply is a revision number followed by the layout, hence child 1 below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  collect(layout, entries);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Runs one line from standard input. The menu and title are asked of the item at that moment, not
// remembered. A line that matches no command gets no answer.
void command(const std::string& line) {
  std::string menu_path;
  if (line == "labels") {
    std::string out = "labels ";
    bool first = true;
    for (const auto& e : menu_entries(menu_path)) {
      if (e.id == 0) continue;  // the root
      out += (first ? "" : "|") + e.label;
      first = false;
    }
    say(out);
  } else if (line == "title") {
    GVariant* title = item_property("Title");
    say(std::string("title ") + (title ? g_variant_get_string(title, nullptr) : ""));
    if (title) g_variant_unref(title);
  } else if (line.rfind("click ", 0) == 0) {
    // "click " is six characters long; the rest is the label exactly as typed, inner spaces
    // included. If several entries share that label, the first in menu order is clicked.
    const std::string label = line.substr(6);
    for (const auto& e : menu_entries(menu_path)) {
      if (e.id == 0 || e.label != label) continue;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      say("clicked " + label);
      return;
    }
    say("missing " + label);
  } else if (line.rfind("caps ", 0) == 0) {
    capabilities.clear();
    std::string rest = line.substr(5);
    // Splits at commas and drops empty pieces. "body,actions" has 12 characters: the first pass
    // takes 0 to 4 and moves start to 5, the second finds no comma, takes 5 to 12 and moves start
    // to 13, which ends the loop. An empty list ends after one pass and leaves no capabilities.
    for (std::size_t start = 0; start <= rest.size();) {
      std::size_t comma = rest.find(',', start);
      if (comma == std::string::npos) comma = rest.size();
      if (comma > start) capabilities.push_back(rest.substr(start, comma - start));
      start = comma + 1;
    }
    say("caps set");
  }
}

void on_watcher_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An object path names the item on the sender's connection; a bus name names the default path.
    if (service[0] == '/') {
      // The sender is the caller's unique bus name, such as ":1.42", so the item is reached on the
      // very connection that registered it.
      item_name = sender;
      item_path = service;
    } else {
      item_name = service;
      item_path = "/StatusNotifierItem";
    }
    // Replies first, so the registering item is no longer waiting for its answer when the signal
    // goes out and the test reads the "item" line and may start sending commands. The strings were
    // copied above because service points into the call's parameters.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string full = item_name + item_path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", full.c_str()), nullptr);
    say("item " + item_name + " " + item_path);
    return;
  }
  // Host registrations are accepted with an empty reply and change nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer) {
  const std::string p = name;
  // True from the start, without any host having registered, since this process plays the host's
  // part as well.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  std::vector<const char*> items;
  // Must stay alive until the array is built, because items holds only a pointer to its
  // characters. The result has one entry, for example ":1.42/StatusNotifierItem", or none.
  const std::string full = item_name + item_path;
  if (!item_name.empty()) items.push_back(full.c_str());
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

void on_notifications_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "GetCapabilities") {
    std::vector<const char*> caps;
    for (const auto& cap : capabilities) caps.push_back(cap.c_str());
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@as)", g_variant_new_strv(caps.data(), static_cast<gssize>(caps.size()))));
  } else if (m == "Notify") {
    const char *summary = nullptr, *body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    say(std::string("notify ") + summary + "|" + body);
    // Every notification gets a fresh id, even one that asks to replace an earlier notification,
    // since the replaced id in argument 1 is not read.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "mavren", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

void export_object(const char* xml, const char* path, const GDBusInterfaceVTable* vtable) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // The registration takes its own reference to the interface description, so the node can be
  // released right after it.
  g_dbus_connection_register_object(bus, path, node->interfaces[0], vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_owned(GDBusConnection*, const gchar*, gpointer) {
  // Called once per name, in either order; "ready" waits for the second, so a test that has read
  // it can use both services.
  if (++owned == 2) say("ready");
}

// Also runs when the name is already taken, for instance by a real desktop's tray host, so the
// program exits with status 1 instead of waiting for it.
void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "fake_tray_host: cannot own %s\n", name);
  std::exit(1);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  // End of input ends the process with status 0, so it also stops when the test closes its end of
  // the pipe.
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) std::exit(0);
  std::string text(line, length);
  g_free(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  command(text);
  return TRUE;
}

}  // namespace

int main() {
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    std::fprintf(stderr, "fake_tray_host: no session bus\n");
    return 1;
  }
  static const GDBusInterfaceVTable watcher{on_watcher_call, on_watcher_property, nullptr, {}};
  static const GDBusInterfaceVTable notifications{on_notifications_call, nullptr, nullptr, {}};
  // Both objects are exported before the names are requested, so a client that sees a name appear
  // finds the object behind it already there.
  export_object(kWatcherXml, "/StatusNotifierWatcher", &watcher);
  export_object(kNotificationsXml, "/org/freedesktop/Notifications", &notifications);
  g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_owned, on_lost,
                               nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_owned, on_lost,
                               nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  // G_IO_HUP is watched too, so a closed standard input still wakes on_stdin, which then exits.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
