/*
 * Checks the start-up resolution of window permissions into a command table, and the decisions
 * later taken from that table. The permission catalog and the program's two window grants are
 * resolved once into a shared constant result. Some tests compare that result with a hand-written
 * list of commands, while others put calls to it under various window labels and page origins.
 * Small tables built by hand cover deny grants, remote origins and web-view labels, which the
 * program's own grants do not use. The rest exercises the parts below a decision: splitting call
 * names, matching labels, classifying origins and wording the answers.
 */
#include "config/command_access.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace mavren::config {
namespace {

// The static local is built by the first test that calls this, and later callers get the same
// object by reference. Tests must therefore treat it as read-only, which the const return type
// enforces.
const ResolvedAccess& resolved() {
  static const ResolvedAccess access = [] {
    auto r = resolve_grants(build_permission_catalog(), window_grants());
    // EXPECT is used because a gtest ASSERT does a plain return, which does not compile in a
    // function that returns a value. The error text is evaluated only when the check fails.
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }();
  return access;
}

// The table as it is written down: plugin → commands granted to window "main" once.
const std::map<std::string, std::vector<std::string>>& main_commands() {
  // The lists add up to 135 commands, the table size expected below, so a command added to the
  // catalog's sets has to be added here and in the totals.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", std::string(kShellVersionCommand)}},
      {"autostart", {"disable", "enable", "is_enabled"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"logto", {"configure", "get_access_token", "get_id_token_claims", "handle_callback", "is_authenticated",
                 "sign_in", "sign_out"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "remove_listener",
                        "request_permission", "show"}},
      {"opener", {"open_url"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                  "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize",
                  "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                  "scene_identifier", "set_focus", "show", "start_dragging", "theme", "title", "toggle_maximize",
                  "unminimize"}},
  };
  return table;
}

// A grant as (window, scope_ref or 0).
using GrantShape = std::vector<std::pair<std::string, std::uint64_t>>;

// Reduces each grant to the two values that vary in this program and checks the rest on the way:
// local origin, no web-view pattern, exactly one window pattern. List order is kept, so comparing
// shapes also compares grant order.
GrantShape shape_of(const std::vector<AccessGrant>& grants) {
  GrantShape out;
  for (const auto& g : grants) {
    EXPECT_EQ(g.origin.kind, GrantOrigin::Kind::local);
    EXPECT_TRUE(g.webview_patterns.empty());
    EXPECT_EQ(g.window_patterns.size(), 1u);
    // Zero can stand for "no scope" because scope numbers start at 1. The empty check is needed
    // since a failed EXPECT_EQ above does not stop the function before element 0 is read.
    out.emplace_back(g.window_patterns.empty() ? "" : g.window_patterns[0].text(), g.scope_ref.value_or(0));
  }
  return out;
}

// Builds the expected table in layers: one unscoped "main" grant per command, then the extra
// grants, then the scoped ones. The layers must stay in this order, because the first and last
// assign whole lists while the middle one appends.
TEST(CommandAccess, ResolvingTheTwoGrantsGivesTheTable) {
  std::map<std::string, GrantShape> expected;
  for (const auto& [plugin, commands] : main_commands())
    for (const auto& command : commands) expected["plugin:" + plugin + "|" + command] = {{"main", 0}};
  // "main" is resolved before "widget", so the widget's grant comes second: "plugin:event|emit"
  // ends as {main, 0}, {widget, 0}.
  for (const char* key : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
                          "plugin:window|start_dragging"})
    expected[key].emplace_back("widget", 0);
  // These two commands are granted to "main" twice, and resolution keeps both grants instead of
  // merging them.
  for (const char* key : {"plugin:window|internal_toggle_maximize", "plugin:window|is_maximized"})
    expected[key].emplace_back("main", 0);
  // Assignment replaces the unscoped entry of the first layer. The numbers follow the order in
  // which permissions are resolved, not key order: "fetch_send" is 4 although "fetch_cancel_body",
  // which sorts before it, is 6.
  expected["plugin:opener|open_url"] = {{"main", 1}};
  expected["plugin:http|fetch"] = {{"main", 2}};
  expected["plugin:http|fetch_cancel"] = {{"main", 3}};
  expected["plugin:http|fetch_send"] = {{"main", 4}};
  expected["plugin:http|fetch_read_body"] = {{"main", 5}};
  expected["plugin:http|fetch_cancel_body"] = {{"main", 6}};

  std::map<std::string, GrantShape> actual;
  std::size_t grants = 0;
  for (const auto& [key, list] : resolved().allow_table) {
    actual[key] = shape_of(list);
    grants += list.size();
  }
  // Map equality covers both directions: a missing key, a surplus key, a different scope number or
  // swapped grants all fail here.
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(resolved().allow_table.size(), 135u);
  // 135 first grants, 5 for "widget" and 2 repeated for "main" make 142.
  EXPECT_EQ(grants, 142u);
  EXPECT_TRUE(resolved().deny_table.empty());
}

// Looks at the records behind the scope numbers that the table test expects: number 1 belongs to
// the opener command, 2 to 6 to the five http commands.
TEST(CommandAccess, ScopesOfTheGrantsAreNumberedInResolutionOrder) {
  const ScopeTable& scopes = resolved().scope_table;
  ASSERT_EQ(scopes.size(), 6u);
  // Map keys are unique and ascending, so six keys that begin at 1 and end at 6 must be 1 to 6
  // without a gap.
  EXPECT_EQ(scopes.begin()->first, 1u);
  EXPECT_EQ(scopes.rbegin()->first, 6u);
  EXPECT_EQ(nlohmann::ordered_json(scopes.at(1).allow).dump(), R"([{"url":"https://*"},{"url":"http://*"}])");
  for (std::uint64_t ref = 2; ref <= 6; ++ref) {
    EXPECT_EQ(nlohmann::ordered_json(scopes.at(ref).allow).dump(), R"([{"url":"https://*"},{"url":"https://*:*"}])");
    EXPECT_TRUE(scopes.at(ref).deny.empty());
  }
  // Five equal records, still five records.
  EXPECT_NE(&scopes.at(2), &scopes.at(3));
}

// Runs single calls against the real table. The refused names include near misses, such as
// different case, an extra "|x", a missing command or a trailing space in the label, because names
// and labels have to match exactly.
TEST(CommandAccess, Decisions) {
  const auto local = CallOrigin::local();
  const auto remote = CallOrigin::remote("https://evil.example/page.html");
  struct Case {
    const char* name;
    const char* window;
    CallOrigin origin;
    // Counts the grants that match the caller, not all grants of the key: "start_dragging" has two
    // in the table, but each window gets 1. "is_maximized" gives "main" 2, since both of its
    // grants match.
    std::size_t grants;  // 0: refused
  } cases[] = {
      {"plugin:window|start_dragging", "widget", local, 1},
      {"plugin:window|start_dragging", "main", local, 1},
      {"plugin:window|close", "widget", local, 0},
      {"plugin:window|close", "main", local, 1},
      {"plugin:event|listen", "widget", local, 1},
      {"plugin:window|is_maximized", "main", local, 2},
      {"plugin:http|fetch", "main", local, 1},
      {"plugin:http|fetch", "widget", local, 0},
      {"plugin:opener|open_url", "widget", local, 0},
      {"plugin:updater|check", "main", local, 0},
      {"plugin:log|log", "main", local, 0},
      {"plugin:window|set_title", "main", local, 0},
      {"plugin:dialog|message", "main", local, 0},
      {"plugin:process|exit", "main", local, 0},
      {"plugin:Window|close", "main", local, 0},
      {"plugin:window|Close", "main", local, 0},
      {"plugin:window|close|x", "main", local, 0},
      {"plugin:window", "main", local, 0},
      {"plugin:window|", "main", local, 0},
      {"plugin:window|close", "settings", local, 0},
      {"plugin:window|close", "main ", local, 0},
      {"plugin:window|close", "Main", local, 0},
      {"plugin:window|close", "main", remote, 0},
      {"plugin:event|listen", "widget", remote, 0},
      {"recordings_list", "main", local, 0},  // no application command is in the table
  };
  for (const auto& c : cases) {
    // The web-view label is left empty here, so these cases are decided by the window label alone.
    // A refusal is an empty optional and counts as 0.
    auto grants = check_command_access(resolved().allow_table, resolved().deny_table, c.name, c.window, "", c.origin);
    EXPECT_EQ(grants ? grants->size() : 0u, c.grants) << c.name << " from " << c.window;
  }
  auto fetch = check_command_access(resolved().allow_table, resolved().deny_table, "plugin:http|fetch", "main", "main",
                                    local);
  ASSERT_TRUE(fetch);
  // The returned copy still carries its scope number, with which a caller can look up the URL
  // patterns in the scope table. For "fetch" it is 2, as in the resolved table.
  EXPECT_EQ(fetch->at(0).scope_ref, std::optional<std::uint64_t>(2));
}

// Tries each key of the table as the widget, so a grant that reaches this window by way of a
// changed permission set shows up here even if nobody listed it.
TEST(CommandAccess, WidgetReachesExactlyFiveKeys) {
  std::set<std::string> reached;
  for (const auto& [key, grants] : resolved().allow_table)
    if (check_command_access(resolved().allow_table, resolved().deny_table, key, "widget", "widget",
                             CallOrigin::local()))
      reached.insert(key);
  EXPECT_EQ(reached, (std::set<std::string>{"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                            "plugin:event|unlisten", "plugin:window|start_dragging"}));
}

// The program's grants are all of local origin, so a remote caller is refused even with a matching
// window label. A page served from the loopback address over http counts as remote too.
TEST(CommandAccess, NothingIsReachableFromARemotePage) {
  for (const char* window : {"main", "widget"})
    for (const auto& [key, grants] : resolved().allow_table)
      EXPECT_FALSE(check_command_access(resolved().allow_table, resolved().deny_table, key, window, window,
                                        CallOrigin::remote("http://127.0.0.1:8123/frame.html")))
          << key << " from " << window;
}

// Uses hand-made tables, since the resolved ones hold no deny grant, no remote grant and no
// web-view pattern.
TEST(CommandAccess, DenyAndRemoteGrantsAndWebviewPatterns) {
  // Dereferences without a check, so it must be given patterns that parse.
  auto pattern = [](const char* text) { return *LabelPattern::parse(text); };
  AccessGrant remote;
  // The pattern names no path, yet the call from "/p" below is expected to match it, while another
  // host is not.
  remote.origin = {GrantOrigin::Kind::remote, *UrlPattern::parse("https://trusted.example")};
  remote.window_patterns.push_back(pattern("main"));
  // Its origin stays at the default, local, and it has no window pattern, so the web view's label
  // alone decides.
  AccessGrant by_webview;
  by_webview.webview_patterns.push_back(pattern("panel-*"));
  AccessTable allow = {{"plugin:x|a", {remote}}, {"plugin:x|b", {by_webview}}};
  // A default grant is of local origin and has no label patterns. In the deny table that is enough
  // to refuse a local call, because labels are not consulted there.
  AccessTable deny = {{"plugin:x|b", {AccessGrant{}}}};
  EXPECT_TRUE(check_command_access(allow, {}, "plugin:x|a", "main", "", CallOrigin::remote("https://trusted.example/p")));
  EXPECT_FALSE(check_command_access(allow, {}, "plugin:x|a", "main", "", CallOrigin::remote("https://other.example/")));
  // A remote grant does not extend to the application's own pages: the label "main" fits, but the
  // origin does not.
  EXPECT_FALSE(check_command_access(allow, {}, "plugin:x|a", "main", "", CallOrigin::local()));
  EXPECT_TRUE(check_command_access(allow, {}, "plugin:x|b", "any", "panel-7", CallOrigin::local()));
  // The labels are swapped compared with the call above. "panel-7" is now the window's label, and
  // web-view patterns are not tried against it.
  EXPECT_FALSE(check_command_access(allow, {}, "plugin:x|b", "panel-7", "main", CallOrigin::local()));
  // A deny grant refuses whatever the labels; it applies to the origin it names.
  EXPECT_FALSE(check_command_access(allow, deny, "plugin:x|b", "any", "panel-7", CallOrigin::local()));
}

// A refusal repeats the name as sent, whereas the not-found answer for a plugin call gives just
// the command part.
TEST(CommandAccess, Texts) {
  EXPECT_EQ(command_refused_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(command_refused_text("recordings_list"), "Command recordings_list not allowed by ACL");
  EXPECT_EQ(command_not_found_text("plugin:tray|new"), "Command new not found");
  EXPECT_EQ(command_not_found_text("plugin:tray|new|extra"), "Command new not found");
  // Without a "|" the command is empty, which leaves two spaces in the text. Both belong to the
  // expected answer.
  EXPECT_EQ(command_not_found_text("plugin:tray"), "Command  not found");
  EXPECT_EQ(command_not_found_text("no_such_command"), "Command no_such_command not found");
}

// Splitting is more lenient than the table lookup. "plugin:window|close|more" splits into "window"
// and "close", but a decision uses the whole name and would not find it. An empty plugin name is
// accepted, while the prefix is case-sensitive.
TEST(CommandAccess, PluginCallNames) {
  struct Case {
    const char* name;
    bool plugin;
    const char* plugin_name;
    const char* command;
  } cases[] = {{"plugin:window|close", true, "window", "close"},
               {"plugin:window|close|more", true, "window", "close"},
               {"plugin:window", true, "window", ""},
               {"plugin:|x", true, "", "x"},
               {"recordings_list", false, "", ""},
               {"Plugin:window|close", false, "", ""}};
  for (const auto& c : cases) {
    auto parsed = parse_plugin_call(c.name);
    // Stops the test on a mismatch.
    ASSERT_EQ(parsed.has_value(), c.plugin) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->plugin, c.plugin_name);
      EXPECT_EQ(parsed->command, c.command);
    }
  }
}

// Covers each kind of token and its edge: a "*" may match nothing ("win-" fits "win-*"), but "?"
// needs one character ("wdget" fails). A "]" placed first in a class is a member, so "[]]" matches
// "]". In "*-*-end" the runs have to be split so that the literal parts still fit, for instance
// "a" and "b-c" for "a-b-c-end".
TEST(CommandAccess, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {{"main", "main", true},         {"main", "Main", false},       {"main", "main2", false},
               {"main", "", false},             {"*", "", true},               {"*", "anything", true},
               {"win-*", "win-", true},         {"win-*", "win-3", true},      {"win-*", "wi", false},
               {"w?dget", "widget", true},      {"w?dget", "wdget", false},    {"[mw]*", "widget", true},
               {"[!mw]*", "widget", false},     {"[a-c]x", "bx", true},        {"[a-c]x", "dx", false},
               {"a\\*", "a*", true},            {"a\\*", "ab", false},         {"*-*-end", "a-b-c-end", true},
               {"[]]", "]", true}};
  for (const auto& c : cases) {
    auto pattern = LabelPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
  // An unclosed class and a trailing escape are parse errors and are not taken as literal text.
  EXPECT_FALSE(LabelPattern::parse("[abc"));
  EXPECT_FALSE(LabelPattern::parse("main\\"));
}

// Scheme and host are compared without regard to case and the path is ignored, but the port
// counts. The host must be equal as a whole: "localhost.evil.example" merely begins like the
// application's host and is remote.
TEST(CommandAccess, CallOrigins) {
  struct Case {
    const char* frame;
    bool local;
  } cases[] = {{"app://localhost", true},
               {"app://localhost/index.html", true},
               {"APP://LOCALHOST/widget", true},
               {"app://localhost:8080", false},
               {"app://localhost.evil.example", false},
               {"app://evil", false},
               {"http://localhost", false},
               {"http://127.0.0.1:8123/frame.html", false},
               {"null", false},
               {"", false},
               {"about:blank", false}};
  for (const auto& c : cases) {
    CallOrigin origin = call_origin_of(c.frame, "app://localhost");
    EXPECT_EQ(origin.kind == CallOrigin::Kind::local, c.local) << c.frame;
    if (!c.local) {
      // A remote origin keeps the frame's text unchanged, even when it is "null" or empty, so
      // later URL matching sees what was sent.
      EXPECT_EQ(origin.url, c.frame);
    }
  }
}

// One unknown name or unreadable label makes the whole resolution fail, so no partial table comes
// out.
TEST(CommandAccess, ResolutionRefusesUnknownNamesAndBadPatterns) {
  auto catalog = build_permission_catalog();
  // In turn: a known group with an unknown permission, an unknown group, and a window label with
  // an unclosed class.
  EXPECT_FALSE(resolve_grants(catalog, {{"main", {{"core:window", "allow-fly", {}}}}}));
  EXPECT_FALSE(resolve_grants(catalog, {{"main", {{"nowhere", "default", {}}}}}));
  EXPECT_FALSE(resolve_grants(catalog, {{"[main", {{"dialog", "allow-open", {}}}}}));
  auto denied = resolve_grants(catalog, {{"main", {{"dialog", "deny-ask", {}}}}});
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->deny_table.size(), 1u);
  // The key is built from the command that the permission denies, not from the permission's own
  // name: "deny-ask" ends up under "message".
  EXPECT_TRUE(denied->deny_table.contains("plugin:dialog|message"));
}

}  // namespace
}  // namespace mavren::config
