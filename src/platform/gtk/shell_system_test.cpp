// The shell under a private Xvfb and D-Bus session: a real web view loads a page from the shell's scheme,
// calls the native side through window.mavren and listens for events.
#include "platform/gtk/shell.h"

#include <glib.h>
#include <signal.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <csignal>
#include <functional>
#include <thread>

#include "config/app_context.h"
#include "config/command_access.h"
#include "config/web_assets.h"
#include "net/testing/loopback_server.h"
#include "platform/gtk/main_loop.h"
#include "tests/support/xvfb.h"

namespace mavren::platform::gtk {
namespace {

// On "go" the page makes each call of the payload in turn and reports every outcome through "done".
constexpr char kPage[] = R"(<!doctype html><html><body><script>
const stop = window.mavren.listen('never', () => {});
stop();
window.mavren.listen('go', async (event) => {
  const results = [];
  for (const call of event.payload) {
    try { results.push({ ok: await window.mavren.invoke(call.name, call.args) }); }
    catch (error) { results.push({ err: error }); }
  }
  results.push({ bytes: await window.mavren.invoke('echo_bytes', new Uint8Array([0, 255, 7])) });
  window.mavren.invoke('done', results);
});
window.mavren.invoke('ready');
</script></body></html>)";

WindowSpec window(std::string label) {
  WindowSpec window_spec;
  window_spec.label = window_spec.title = std::move(label);
  window_spec.width = 400;
  window_spec.height = 300;
  return window_spec;
}

// Options whose page origin answers `html` for every path.
ShellOptions serving(std::string html) {
  ShellOptions options;
  options.pages = [html = std::move(html)](std::string_view) -> std::optional<PageResponse> {
    return PageResponse{html, "text/html", ""};
  };
  return options;
}

// Runs the main loop until the shell quits, for 60 s at the most.
void run_until_quit(Shell& shell) {
  g_timeout_add_seconds(60, +[](gpointer s) -> gboolean {
    static_cast<Shell*>(s)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  shell.run();
}

// Runs the main loop for `ms` milliseconds.
void run_for(Shell& shell, guint ms) {
  g_timeout_add(ms, +[](gpointer s) -> gboolean {
    static_cast<Shell*>(s)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  shell.run();
}

TEST(ShellSystem, PagesCallTheNativeSideAndHearTheirEvents) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));

  std::vector<std::thread> answerers;
  std::vector<std::string> ready;
  std::vector<std::string> callers;
  std::optional<nlohmann::json> results;
  std::optional<std::string> served_policy;
  Shell* shell_ptr = nullptr;
  bool answered_on_main = true;

  ShellOptions options;
  options.pages = [&](std::string_view path) -> std::optional<PageResponse> {
    if (path != "/index.html") return std::nullopt;
    return PageResponse{kPage, "text/html", ""};
  };
  options.on_call = [&](PageCall call) {
    callers.push_back(call.window + ":" + call.name);
    if (call.name == "ready") {
      ready.push_back(call.window);
      call.reply.resolve("null");
      if (ready.size() == 2) {
        nlohmann::json calls = nlohmann::json::array({
            {{"name", "echo"}, {"args", {{"text", "héllo 中文"}}}},
            {{"name", "on_thread"}, {"args", nlohmann::json::object()}},
            {{"name", "reject_text"}, {"args", nlohmann::json::object()}},
            {{"name", "reject_object"}, {"args", nlohmann::json::object()}},
            {{"name", "dropped"}, {"args", nlohmann::json::object()}},
            {{"name", ""}, {"args", nlohmann::json::object()}},
            {{"name", std::string("echo\0x", 6)}, {"args", nlohmann::json::object()}},
        });
        shell_ptr->emit("main", "go", calls.dump());  // only main's page hears it
      }
    } else if (call.name == "echo") {
      call.reply.resolve(std::get<std::string>(call.payload));
    } else if (call.name == "on_thread") {
      // Answered from another thread; the answer still reaches the page on the main thread.
      answerers.emplace_back([reply = std::move(call.reply)]() mutable {
        reply.resolve("42");
        reply.resolve("43");  // a second answer is ignored
      });
    } else if (call.name == "reject_text") {
      call.reply.reject(R"("Command reject_text not found")");
    } else if (call.name == "reject_object") {
      call.reply.reject(R"({"code":"x.y","message":"出错了"})");
    } else if (call.name == "dropped") {
      // The reply goes out of scope unanswered.
    } else if (call.name == "echo_bytes") {
      auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload);
      call.reply.resolve(bytes ? nlohmann::json(*bytes).dump() : "null");
    } else if (call.name == "done") {
      answered_on_main = answered_on_main && on_main_thread();
      results = nlohmann::json::parse(std::get<std::string>(call.payload));
      call.reply.resolve("null");
      shell_ptr->quit();
    } else {
      // What the dispatcher answers for a name of no command.
      call.reply.reject(nlohmann::json(config::command_not_found_text(call.name)).dump());
    }
  };
  Shell shell(std::move(options));
  shell_ptr = &shell;
  ASSERT_TRUE(shell.create_window(window("main")));
  ASSERT_TRUE(shell.create_window(window("other")));
  EXPECT_FALSE(shell.create_window(window("main")));
  run_until_quit(shell);
  for (auto& t : answerers) t.join();

  ASSERT_TRUE(results.has_value()) << "the page never reported";
  EXPECT_EQ(*results, nlohmann::json::parse(R"([
    {"ok": {"text": "héllo 中文"}},
    {"ok": 42},
    {"err": "Command reject_text not found"},
    {"err": {"code": "x.y", "message": "出错了"}},
    {"err": "the call was dropped without an answer"},
    {"err": "Command  not found"},
    {"err": "Command echo\u0000x not found"},
    {"bytes": [0, 255, 7]}
  ])"));
  EXPECT_TRUE(answered_on_main);
  // The other window's page loaded and called in, but never heard main's event.
  EXPECT_EQ(std::count(callers.begin(), callers.end(), "other:ready"), 1);
  EXPECT_EQ(std::count_if(callers.begin(), callers.end(), [](auto& c) { return c.rfind("other:", 0) == 0; }), 1);
  auto facts = shell.window_facts("main");
  ASSERT_TRUE(facts.has_value());
  EXPECT_TRUE(facts->visible);
  EXPECT_FALSE(shell.window_facts("nowhere").has_value());
}

// A list answer in parts. The page's calls get the parts' records whole, whether the answer comes before the
// last part or after it; a fetch of its own (as a frame would make, without the bridge's call number) gets
// the answer whole; a failure after some parts rejects the call. Once under a policy that lets the bridge make
// functions from text and once under one that does not.
constexpr char kPartsPage[] = R"(<!doctype html><html><body><script>
(async () => {
  const out = {};
  out.parts = await window.mavren.invoke('list', {});
  try { out.failed = await window.mavren.invoke('list_fails', {}); } catch (error) { out.failed = { err: error }; }
  out.whole = await fetch('ipc://localhost/list', { method: 'POST', body: '{}' }).then((r) => r.json());
  out.again = await window.mavren.invoke('list', {});
  try { out.functions = typeof new Function('return 1'); } catch (error) { out.functions = 'refused'; }
  window.mavren.invoke('done', out);
})();
</script></body></html>)";

TEST(ShellSystem, AListAnswerInPartsReachesThePageWhole) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));
  // "path" is given after "dir", which follows it in its own row; the tracks' paths after the row's "dir".
  const std::string keys = R"("keys":["id",["path","dir"],"dir",["tracks",["source",["path","dir"]]],"n"])";
  const std::vector<std::string> parts = {
      "{" + keys + R"(,"rows":[["a","/x.wav","/d/a",[["mic","/mic.wav"]],1]]})",
      "{" + keys + R"(,"rows":[["b",["/else/x.wav"],"/d/b",null,null],["c",null,"/d/c",[],2]]})",
      "{" + keys + R"(,"rows":[["中文","/\"q\".wav","/d/中",[["system",["/s.wav"]],["mic","/m.wav"]],3]]})",
  };
  const auto records = nlohmann::json::parse(R"([
    {"id": "a", "path": "/d/a/x.wav", "dir": "/d/a", "tracks": [{"source": "mic", "path": "/d/a/mic.wav"}], "n": 1},
    {"id": "b", "path": "/else/x.wav", "dir": "/d/b", "tracks": null, "n": null},
    {"id": "c", "path": null, "dir": "/d/c", "tracks": [], "n": 2},
    {"id": "中文", "path": "/d/中/\"q\".wav", "dir": "/d/中",
     "tracks": [{"source": "system", "path": "/s.wav"}, {"source": "mic", "path": "/d/中/m.wav"}], "n": 3}
  ])");
  const std::pair<const char*, const char*> policies[] = {{"script-src 'unsafe-inline' 'unsafe-eval'", "function"},
                                                         {"script-src 'unsafe-inline'", "refused"}};
  for (const auto& [csp, functions] : policies) {
    SCOPED_TRACE(csp);
    const std::string policy = csp;
    std::vector<std::thread> senders;
    std::optional<nlohmann::json> done;
    bool numbered_list = false;
    int lists = 0;
    Shell* shell_ptr = nullptr;
    ShellOptions options;
    options.pages = [&](std::string_view) -> std::optional<PageResponse> {
      return PageResponse{kPartsPage, "text/html", policy};
    };
    options.on_call = [&](PageCall call) {
      if (call.name == "done") {
        done = nlohmann::json::parse(std::get<std::string>(call.payload));
        call.reply.resolve("null");
        shell_ptr->quit();
        return;
      }
      if (!call.reply.takes_parts()) {
        call.reply.resolve(records.dump());
        return;
      }
      if (call.name == "list") numbered_list = true;
      const bool fails = call.name == "list_fails";
      const bool answer_first = call.name == "list" && ++lists == 2;  // answered before its last part
      senders.emplace_back([&parts, fails, answer_first, reply = std::move(call.reply)]() mutable {
        reply.open_parts();
        reply.send_part(parts[0]);
        if (fails) {
          reply.reject(R"({"code":"store.io","message":"读取失败"})");
          return;
        }
        reply.send_part(parts[1]);
        if (answer_first) reply.resolve("3");
        reply.send_part(parts[2]);
        if (!answer_first) reply.resolve("3");
      });
    };
    Shell shell(std::move(options));
    shell_ptr = &shell;
    ASSERT_TRUE(shell.create_window(window("main")));
    run_until_quit(shell);
    for (auto& t : senders) t.join();

    ASSERT_TRUE(done.has_value()) << "the page never reported";
    EXPECT_TRUE(numbered_list);
    EXPECT_EQ((*done)["functions"], functions);
    EXPECT_EQ((*done)["parts"], records);
    EXPECT_EQ((*done)["again"], records);
    EXPECT_EQ((*done)["failed"], nlohmann::json::parse(R"({"err": {"code": "store.io", "message": "读取失败"}})"));
    EXPECT_EQ((*done)["whole"], nlohmann::json({{"ok", records}}));
  }
}

// The page tries to take its top frame to each kind of address in turn and reports which tries left it in
// place. The documents it tries to show call the native side the moment they run.
constexpr char kLeavingPage[] = R"(<!doctype html><html><body>
<iframe src="data:text/html,<script>parent.postMessage('data', '*')</script>"></iframe>
<iframe srcdoc="<script>parent.postMessage('srcdoc', '*')</script>"></iframe>
<script>
const foreign = '<script>fetch("ipc://localhost/foreign", {method: "POST", body: "{}"})' +
  '.then((r) => r.json()).then((a) => { if (!("ok" in a)) throw a; })' +
  '.catch(() => { location.href = "app://localhost/index.html?refused=" + location.protocol; });<\/script>';
const targets = [
  ['data', () => 'data:text/html,' + encodeURIComponent(foreign)],
  ['blob', () => URL.createObjectURL(new Blob([foreign], { type: 'text/html' }))],
  ['about', () => 'about:blank'],
  ['https', () => 'https://example.invalid/away'],
];
// The page's own frames may hold such documents.
const inner = [];
const innerFrames = new Promise((resolve) => window.addEventListener('message', (e) => {
  inner.push(e.data);
  if (inner.length === 2) resolve(inner.sort());
}));
if (location.search) {
  window.mavren.invoke('refused', { search: location.search });
} else {
  innerFrames.then(async (inner) => {
    const stayed = [];
    for (const [name, address] of targets) {
      location.href = address();
      // A navigation that is let through replaces this page well within this time.
      await new Promise((resolve) => setTimeout(resolve, 700));
      stayed.push(name);
    }
    window.mavren.invoke('done', { inner, stayed });
  });
}
</script></body></html>)";

TEST(ShellSystem, TheTopFrameShowsOnlyTheApplicationsPagesAndOnlyTheyReachTheNativeSide) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));

  std::vector<std::string> calls;
  std::optional<nlohmann::json> done;
  std::vector<std::string> opened;
  Shell* shell_ptr = nullptr;
  ShellOptions options;
  options.pages = [&](std::string_view path) -> std::optional<PageResponse> {
    if (path != "/index.html") return std::nullopt;
    return PageResponse{kLeavingPage, "text/html", ""};
  };
  options.on_call = [&](PageCall call) {
    calls.push_back(call.name + " " + std::get<std::string>(call.payload));
    if (call.name == "done") done = nlohmann::json::parse(std::get<std::string>(call.payload));
    call.reply.resolve("null");
    shell_ptr->quit();  // whatever comes first ends the run
  };
  options.open_external = [&](std::string_view window, std::string_view url) {
    opened.push_back(std::string(window) + " " + std::string(url));
  };
  Shell shell(std::move(options));
  shell_ptr = &shell;
  ASSERT_TRUE(shell.create_window(window("main")));
  run_until_quit(shell);

  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  ASSERT_TRUE(done.has_value()) << ::testing::PrintToString(calls);
  EXPECT_EQ(*done,
            nlohmann::json::parse(R"({"inner": ["data", "srcdoc"], "stayed": ["data", "blob", "about", "https"]})"));
  EXPECT_EQ(opened, std::vector<std::string>{"main https://example.invalid/away"});
}

// A page of another origin: were it ever to run in a frame of the application's page, it would try its way
// into the native side and tell its parent.
constexpr char kForeignFrame[] = R"(<!doctype html><html><body><script>
fetch('ipc://localhost/recordings_list', { method: 'POST', body: JSON.stringify({ from: 'frame' }) })
  .finally(() => parent.postMessage({ frame: typeof window.mavren }, '*'));
</script></body></html>)";

// The application's page frames the foreign page and a sandboxed document of its own (an opaque origin),
// makes its own calls, then tries to take its top frame to the foreign page.
std::string gate_page(const std::string& foreign_url) {
  return R"(<!doctype html><html><body>
<iframe src=")" + foreign_url + R"("></iframe>
<iframe sandbox="allow-scripts" srcdoc="<script>
fetch('ipc://localhost/recordings_list', {method: 'POST', body: JSON.stringify({from: 'frame'})})
  .then(() => parent.postMessage({sandboxed: 'answered'}, '*'), () => parent.postMessage({sandboxed: 'failed'}, '*'));
</script>"></iframe>
<script>
const heard = {};
const sandboxed = new Promise((resolve) => window.addEventListener('message', (e) => {
  Object.assign(heard, e.data);
  if (heard.sandboxed) resolve();
}));
(async () => {
  const own = [];
  for (const name of ['recordings_list', 'plugin:window|close', 'plugin:opener|open_path']) {
    try { own.push({ ok: await window.mavren.invoke(name, { from: 'page' }) }); }
    catch (error) { own.push({ err: error }); }
  }
  await sandboxed;
  await window.mavren.invoke('report', Object.assign({ own }, heard));
  location.href = ')" + foreign_url + R"(';
  await new Promise((resolve) => setTimeout(resolve, 700));
  window.mavren.invoke('stayed', {});
})();
</script></body></html>)";
}

TEST(ShellSystem, CallsAreJudgedByTheOriginOfTheFrameThatSentThem) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));
  auto assets = config::embedded_web_assets();
  ASSERT_TRUE(assets) << assets.error();
  auto context = config::build_app_context(*assets);
  ASSERT_TRUE(context) << context.error();
  const config::CommandAuthority& authority = *context->authority;

  net::testing::LoopbackServer foreign(net::testing::LoopbackServer::Scheme::Http);
  std::atomic<int> foreign_gets{0};
  foreign.server().Get("/frame.html", [&](const httplib::Request&, httplib::Response& response) {
    ++foreign_gets;
    response.set_content(kForeignFrame, "text/html");
  });
  ASSERT_TRUE(foreign.start());
  const std::string foreign_url = "http://127.0.0.1:" + std::to_string(foreign.port()) + "/frame.html";

  // Every call that reaches the native side, with its origin and what the authority made of it.
  std::vector<std::string> judged;
  std::optional<nlohmann::json> report;
  bool stayed = false;
  std::vector<std::string> opened;
  Shell* shell_ptr = nullptr;
  ShellOptions options;
  options.pages = [&](std::string_view path) -> std::optional<PageResponse> {
    if (path != "/index.html") return std::nullopt;
    return PageResponse{gate_page(foreign_url), "text/html", ""};
  };
  options.on_call = [&](PageCall call) {
    auto verdict = authority.judge_call(call.name, call.window, call.window,
                                        config::call_origin_of(call.origin, "app://localhost"));
    const char* kinds[] = {"app", "plugin", "refused"};
    judged.push_back(call.origin + " " + call.name + " " + kinds[static_cast<int>(verdict.kind)]);
    if (verdict.kind == config::CommandAuthority::Verdict::Kind::refused) {
      call.reply.reject(nlohmann::json(verdict.refusal).dump());
    } else if (verdict.kind == config::CommandAuthority::Verdict::Kind::plugin_command) {
      call.reply.reject(nlohmann::json(config::command_not_found_text(call.name)).dump());
    } else if (call.name == "report") {
      report = nlohmann::json::parse(std::get<std::string>(call.payload));
      call.reply.resolve("null");
    } else {
      if (call.name == "stayed") {
        stayed = true;
        shell_ptr->quit();
      }
      call.reply.resolve("[]");
    }
  };
  options.open_external = [&](std::string_view window, std::string_view url) {
    opened.push_back(std::string(window) + " " + std::string(url));
  };
  Shell shell(std::move(options));
  shell_ptr = &shell;
  ASSERT_TRUE(shell.create_window(window("main")));
  run_until_quit(shell);

  ASSERT_TRUE(report.has_value()) << ::testing::PrintToString(judged);
  // The page's own calls: its command ran; a granted plugin command without a handler is not found; an
  // ungranted one is refused.
  EXPECT_EQ((*report)["own"], nlohmann::json::parse(R"([
    {"ok": []},
    {"err": "Command close not found"},
    {"err": "Command plugin:opener|open_path not allowed by ACL"}
  ])"));
  // The opaque-origin frame's call reached the native side, was judged remote and refused, and the frame could
  // not even read that answer.
  EXPECT_EQ((*report)["sandboxed"], "failed");
  EXPECT_FALSE(report->contains("frame")) << report->dump();
  std::sort(judged.begin(), judged.end());  // the frame's call races the page's
  EXPECT_EQ(judged, (std::vector<std::string>{
                        "app://localhost plugin:opener|open_path refused", "app://localhost plugin:window|close plugin",
                        "app://localhost recordings_list app", "app://localhost report app",
                        "app://localhost stayed app", "null recordings_list refused"}));
  // The foreign page never loaded, neither in the frame nor in place of the page: both addresses went to the
  // opener, and the top frame stayed.
  EXPECT_TRUE(stayed);
  EXPECT_EQ(opened, (std::vector<std::string>{"main " + foreign_url, "main " + foreign_url}));
  EXPECT_EQ(foreign_gets.load(), 0);
}

// Monitors and window geometry in physical pixels, and a window pinned to its size by its limits.
TEST(ShellSystem, MonitorsAndTheGeometryOfAPinnedWindow) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));
  const auto monitors = monitor_rects();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ((std::vector<int>{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height}),
            (std::vector<int>{0, 0, 1280, 800}));

  Shell shell(serving("<p>w</p>"));
  WindowSpec widget = window("widget");
  widget.visible = false;
  widget.focus = false;
  widget.decorations = false;
  ASSERT_TRUE(shell.create_window(widget));
  shell.set_size_limits("widget", std::nullopt, std::nullopt);
  shell.resize("widget", 360, 64, true);
  shell.set_size_limits("widget", std::pair{360, 64}, std::pair{360, 64});
  shell.move("widget", 700, 500);
  shell.show("widget");
  shell.resize("widget", 900, 900, false);  // the limits win
  run_for(shell, 1500);

  EXPECT_EQ(shell.scale_factor("widget"), 1);
  EXPECT_EQ(shell.position("widget"), (std::pair{700, 500}));
  EXPECT_EQ(shell.size("widget"), (std::pair{360, 64}));
  EXPECT_TRUE(shell.window_facts("widget")->visible);
  EXPECT_EQ(shell.size("nothing"), std::nullopt);
}

// The cursor of the window that the pointer is over at (x, y) of the screen.
GdkCursor* cursor_at(int x, int y) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gdk_device_warp(pointer, gdk_screen_get_default(), x, y);
  gdk_display_sync(gdk_display_get_default());
  while (gtk_events_pending()) gtk_main_iteration();
  GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
  return under ? gdk_window_get_cursor(under) : nullptr;
}

// An undecorated window with edges of its own shows the matching resize cursor along each edge and corner,
// and leaves the page's cursor alone inside them; a window without them has none.
TEST(ShellSystem, ResizeEdgesCarryTheirCursors) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));
  Shell shell(serving("<p>page</p>"));
  WindowSpec framed = window("framed");
  framed.decorations = false;
  WindowSpec edged = window("edged");
  edged.decorations = false;
  edged.resize_edges = true;
  ASSERT_TRUE(shell.create_window(framed));
  ASSERT_TRUE(shell.create_window(edged));
  shell.move("framed", 600, 100);
  shell.move("edged", 100, 100);
  run_for(shell, 1500);
  ASSERT_EQ(shell.position("edged"), (std::pair{100, 100}));
  ASSERT_EQ(shell.size("edged"), (std::pair{400, 300}));

  GdkDisplay* display = gdk_display_get_default();
  struct Case {
    int x, y;            // on the screen; the window spans (100, 100) to (499, 399)
    const char* cursor;  // none: no resize cursor
  };
  const Case cases[] = {
      {300, 101, "n-resize"},  {300, 398, "s-resize"},  {101, 250, "w-resize"},  {498, 250, "e-resize"},
      {102, 102, "nw-resize"}, {497, 102, "ne-resize"}, {102, 397, "sw-resize"}, {497, 397, "se-resize"},
      {110, 250, nullptr},     {300, 250, nullptr},     {800, 101, nullptr},     {601, 250, nullptr},
  };
  std::vector<GdkCursor*> resize_cursors;
  for (const Case& c : cases) {
    if (c.cursor) resize_cursors.push_back(gdk_cursor_new_from_name(display, c.cursor));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    GdkCursor* seen = cursor_at(c.x, c.y);
    if (c.cursor) {
      GdkCursor* wanted = gdk_cursor_new_from_name(display, c.cursor);
      ASSERT_NE(wanted, nullptr) << c.cursor;
      EXPECT_EQ(seen, wanted) << c.cursor;  // the display keeps one cursor per name
      g_object_unref(wanted);
    } else {
      EXPECT_EQ(std::count(resize_cursors.begin(), resize_cursors.end(), seen), 0);
    }
  }
  for (GdkCursor* cursor : resize_cursors) g_object_unref(cursor);
}

// The web processes this process started (the engine names them WebKitWebProcess).
std::vector<pid_t> own_web_processes() {
  std::vector<pid_t> found;
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  while (const char* entry = proc ? g_dir_read_name(proc) : nullptr) {
    gchar* text = nullptr;
    if (!g_file_get_contents((std::string("/proc/") + entry + "/stat").c_str(), &text, nullptr, nullptr)) continue;
    std::string stat = text;
    g_free(text);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (parent == getpid() && name.starts_with("WebKitWebProces")) found.push_back(std::atoi(entry));
  }
  if (proc) g_dir_close(proc);
  return found;
}

// A killed web process is replaced and the page loaded again, until it dies too often: then the window
// stays as it is and a message says so.
TEST(ShellSystem, APageWhoseWebProcessDiesIsLoadedAgainUntilItDiesTooOften) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test"));
  int loads = 0;
  ShellOptions options = serving("<!doctype html><script>window.mavren.invoke('ready')</script>");
  options.on_call = [&](PageCall call) {
    if (call.name == "ready") ++loads;
    call.reply.resolve("null");
  };
  Shell shell(std::move(options));
  ASSERT_TRUE(shell.create_window(window("main")));
  auto run_until = [](const std::function<bool()>& done, int seconds) {
    const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
  };
  auto message_shown = [] {
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* w = windows; w; w = w->next) shown = shown || GTK_IS_MESSAGE_DIALOG(w->data);
    g_list_free(windows);
    return shown;
  };
  ASSERT_TRUE(run_until([&] { return loads == 1; }, 30));
  for (int death = 1; death <= 2; ++death) {
    auto pids = own_web_processes();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    ASSERT_TRUE(run_until([&] { return loads == death + 1; }, 30)) << "death " << death;
    EXPECT_FALSE(message_shown());
  }
  auto pids = own_web_processes();
  ASSERT_EQ(pids.size(), 1u);
  ::kill(pids[0], SIGKILL);
  ASSERT_TRUE(run_until(message_shown, 30));
  // No new page: a load would have called by now, the dialog having come after the same death.
  run_until([] { return false; }, 2);
  EXPECT_EQ(loads, 3);
  EXPECT_TRUE(own_web_processes().empty());
}

}  // namespace
}  // namespace mavren::platform::gtk
