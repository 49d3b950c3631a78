// The shell under a private Xvfb and D-Bus session: a real web view loads a page from the shell's scheme,
// calls the native side through window.mavren and listens for events.
#include "platform/gtk/shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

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

TEST(ShellSystem, PagesCallTheNativeSideAndHearTheirEvents) {
  auto session = test::XSession::start();
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE(start_toolkit("mavren-shell-test", "Shell test"));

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
    return PageResponse{kPage, "", ""};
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
    }
  };
  Shell shell(std::move(options));
  shell_ptr = &shell;
  ASSERT_TRUE(shell.create_window(window("main")));
  ASSERT_TRUE(shell.create_window(window("other")));
  EXPECT_FALSE(shell.create_window(window("main")));
  g_timeout_add_seconds(60, +[](gpointer s) -> gboolean {
    static_cast<Shell*>(s)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  shell.run();
  for (auto& t : answerers) t.join();

  ASSERT_TRUE(results.has_value()) << "the page never reported";
  EXPECT_EQ(*results, nlohmann::json::parse(R"([
    {"ok": {"text": "héllo 中文"}},
    {"ok": 42},
    {"err": "Command reject_text not found"},
    {"err": {"code": "x.y", "message": "出错了"}},
    {"err": "the call was dropped without an answer"},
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

// The page tries to take its top frame to each kind of address in turn and reports which tries left it in
// place. The documents it tries to show call the native side the moment they run.
constexpr char kLeavingPage[] = R"(<!doctype html><html><body>
<iframe src="data:text/html,<script>parent.postMessage('data', '*')</script>"></iframe>
<iframe srcdoc="<script>parent.postMessage('srcdoc', '*')</script>"></iframe>
<script>
const foreign = '<script>webkit.messageHandlers.mavren' +
  '.postMessage(JSON.stringify({cmd: "foreign", args: {at: location.protocol}}))' +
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
  ASSERT_TRUE(start_toolkit("mavren-shell-test", "Shell test"));

  std::vector<std::string> calls;
  std::optional<nlohmann::json> done;
  std::vector<std::string> opened;
  Shell* shell_ptr = nullptr;
  ShellOptions options;
  options.pages = [&](std::string_view path) -> std::optional<PageResponse> {
    if (path != "/index.html") return std::nullopt;
    return PageResponse{kLeavingPage, "", ""};
  };
  options.on_call = [&](PageCall call) {
    calls.push_back(call.name + " " + std::get<std::string>(call.payload));
    if (call.name == "done") done = nlohmann::json::parse(std::get<std::string>(call.payload));
    call.reply.resolve("null");
    shell_ptr->quit();  // whatever comes first ends the run
  };
  options.open_external = [&](std::string_view url) { opened.emplace_back(url); };
  Shell shell(std::move(options));
  shell_ptr = &shell;
  ASSERT_TRUE(shell.create_window(window("main")));
  g_timeout_add_seconds(60, +[](gpointer s) -> gboolean {
    static_cast<Shell*>(s)->quit();
    return G_SOURCE_REMOVE;
  }, &shell);
  shell.run();

  ASSERT_EQ(calls.size(), 1u) << ::testing::PrintToString(calls);
  ASSERT_TRUE(done.has_value()) << ::testing::PrintToString(calls);
  EXPECT_EQ(*done,
            nlohmann::json::parse(R"({"inner": ["data", "srcdoc"], "stayed": ["data", "blob", "about", "https"]})"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/away"});
}

}  // namespace
}  // namespace mavren::platform::gtk
