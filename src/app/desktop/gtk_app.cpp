/*
 * Assembles the client from registered plugins, managed states and configured windows, then
 * carries traffic between the web pages and the command handler. build() runs the plugin
 * initialisers, registers the states, wires the shell's callbacks, creates the windows and last
 * calls the set-up hook, each stage relying on what earlier ones left in the GtkApp. From then on
 * page calls come in through dispatch, which checks authority before it parses arguments, and
 * events go out through emit and emit_to. The callbacks hold a plain reference to the GtkApp, so
 * that object must stay at one address while the shell runs.
 */
#include "app/desktop/gtk_app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "app/frame/folders.h"
#include "app/plugins/asset_request.h"
#include "app/plugins/event_listeners.h"
#include "app/plugins/opener_plugin.h"
#include "common/log.h"
#include "platform/gtk/main_loop.h"
#include "platform/gtk/notices.h"

namespace mavren::app {
namespace gtk = platform::gtk;
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::shell";
constexpr char kLogFileName[] = "mavren-client.log";
constexpr char kWindowStateFileName[] = ".window-state.json";

gtk::WindowSpec window_spec(const config::WindowSettings& settings) {
  auto pixels = [](double v) { return static_cast<int>(std::lround(v)); };
  auto optional_pixels = [&](const std::optional<double>& v) {
    return v ? std::optional<int>(pixels(*v)) : std::nullopt;
  };
  gtk::WindowSpec window_spec;
  window_spec.label = settings.label;
  window_spec.title = settings.title;
  // "index.html" becomes "/index.html", while an empty URL stays empty. The test for empty comes
  // first because the next one reads the first character.
  window_spec.path = settings.url.empty() || settings.url[0] == '/' ? settings.url : "/" + settings.url;
  window_spec.width = pixels(settings.width);
  window_spec.height = pixels(settings.height);
  window_spec.min_width = optional_pixels(settings.min_width);
  window_spec.min_height = optional_pixels(settings.min_height);
  window_spec.max_width = optional_pixels(settings.max_width);
  window_spec.max_height = optional_pixels(settings.max_height);
  window_spec.decorations = settings.decorations;
  window_spec.resizable = settings.resizable;
  // No frame from the window manager: the shell gives the window edges that resize it.
  window_spec.resize_edges = !settings.decorations && settings.resizable;
  window_spec.visible = settings.visible;
  window_spec.focus = settings.focus;
  window_spec.maximized = settings.maximized;
  window_spec.fullscreen = settings.fullscreen;
  window_spec.always_on_top = settings.always_on_top;
  window_spec.skip_taskbar = settings.skip_taskbar;
  return window_spec;
}

std::optional<gtk::AutomationInfo> automation_info(const AppContext& context, bool automation) {
  if (!automation) return std::nullopt;
  gtk::AutomationInfo info{"mavren-client"};
  // "1.4.2-beta" gives 1, 4 and 2. Parsing stops at the first mismatch, and the fields after it
  // keep their initial values.
  std::sscanf(context.config.version.c_str(), "%u.%u.%u", &info.major, &info.minor, &info.micro);
  return info;
}

// The parts of a list answer, sent through the call's reply.
class ReplyParts final : public AnswerParts {
 public:
  explicit ReplyParts(std::shared_ptr<gtk::Reply> reply) : reply_(std::move(reply)) {}
  void open() override { reply_->open_parts(); }
  void send(std::string part) override { reply_->send_part(std::move(part)); }

 private:
  // Shared with the completion made in dispatch, so the reply lives until both the part sender and
  // the completion have let go of it.
  std::shared_ptr<gtk::Reply> reply_;
};

// Judges one page call by the origin of the frame that sent it, then hands an admitted one, application or
// plugin command, to the client's handler. The answer reaches the page through the bridge's reply.
void dispatch(GtkApp& app, const std::function<bool(AppHandle&, Invocation, Completion)>& handler,
              std::string_view page_origin, gtk::PageCall call) {
  // Shared because the completion and, for list answers, the part sender both need the reply after
  // this function has returned.
  auto reply = std::make_shared<gtk::Reply>(std::move(call.reply));
  const config::CommandAuthority& authority = *app.context().authority;
  // One window holds one web view of the same label.
  auto verdict = authority.judge_call(call.name, call.window, call.window,
                                      config::call_origin_of(call.origin, page_origin));
  // A refused call ends here, before its payload is parsed and before the handler learns of it.
  if (verdict.kind == config::CommandAuthority::Verdict::Kind::refused) {
    reply->reject(json::dump(json::Value(verdict.refusal)));
    return;
  }
  Invocation invocation;
  // The name and label are moved out only after the verdict, which reads them. From here on they
  // must be taken from `invocation`, not `call`.
  invocation.command = std::move(call.name);
  invocation.window_label = std::move(call.window);
  // Binary payloads go on as raw bytes without parsing; the other kind is JSON text, and a parse
  // failure rejects the call.
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.payload)) {
    invocation.payload = RawBytes{std::move(*bytes)};
  } else {
    auto parsed = json::parse(std::get<std::string>(call.payload));
    if (!parsed) {
      reply->reject(json::dump(json::Value("malformed call arguments: " + parsed.error().message)));
      return;
    }
    invocation.payload = std::move(*parsed);
  }
  // `parts` stays unset when the reply cannot take an answer piecemeal.
  if (reply->takes_parts()) invocation.parts = std::make_shared<ReplyParts>(reply);
  // Both outcomes reach the page as JSON text. The lambda owns a share of the reply, so a handler
  // may settle the call later, after dispatch has returned.
  Completion done = [reply](Settlement settlement) {
    if (settlement) reply->resolve(json::dump(*settlement));
    else reply->reject(json::dump(settlement.error()));
  };
  if (!handler) {
    done(Settlement(unexpected(json::Value(not_found_text(invocation.command)))));
    return;
  }
  handler(app, std::move(invocation), std::move(done));  // an unknown name is answered by the handler
}

// A page's attempt to leave for `url` goes to the URL opener instead, as if the page of `window` had called
// it: within the opener's grant to that window and its URL scope, judged on the parsed URL.
void open_elsewhere(GtkApp& app, std::string_view window, std::string_view url) {
  const config::CommandAuthority& authority = *app.context().authority;
  // No page call stands behind a navigation, so the origin is given as local and the window's
  // label decides the grant. For the same reason a refusal below is logged, with no reply to
  // reject.
  auto grants = authority.check_command_access(kOpenUrlCommand, window, window, config::CallOrigin::local());
  if (!grants) {
    logger(kLogTarget)->warn("{}", config::command_refused_text(kOpenUrlCommand));
    return;
  }
  auto scope = authority.command_scope("opener", *grants);
  if (!scope) {
    logger(kLogTarget)->warn("{}", scope.error());
    return;
  }
  auto admitted = config::check_open_url(*scope, url);
  if (!admitted) {
    logger(kLogTarget)->warn("{}", admitted.error());
    return;
  }
  // Opens the address that the scope check handed back, not the raw text the page supplied.
  if (auto opened = gtk::open_url(*admitted); !opened) logger(kLogTarget)->warn("{}", opened.error());
}

}  // namespace

// Listeners inside the client run first, then the pages get the event. Both see the same list: two
// links give a JSON array of two strings, in the order deep_links_in found them. The text is made
// before the payload is moved into emit.
void DeepLinks::handle_cli_arguments(AppHandle& app, const std::vector<std::string>& args) {
  std::vector<std::string> links = gtk::deep_links_in(args, scheme_);
  if (links.empty()) return;
  json::Value payload = json::Value::array();
  for (auto& link : links) payload.push_back(link);
  std::string text = json::dump(payload);
  for (const auto& listener : listeners_) listener(text);
  app.emit("deep-link://new-url", std::move(payload));
}

GtkApp::GtkApp(Runtime& runtime, AppContext context, std::vector<std::string> args, bool automation)
    : AppHandle(runtime), context_(std::move(context)), args_(std::move(args)), automation_(automation) {}

GtkApp::~GtkApp() {
  // The state objects own threads (the device watcher, a running recording) that emit through this app, and
  // the runtime's tasks look them up: end the tasks, then release the states while the shell still stands.
  runtime().shutdown();
  states().clear();
}

// An empty label addresses every window. Events emitted before build() has created the shell are
// dropped, not queued, so a plugin initialiser cannot reach a page this way.
void GtkApp::emit(std::string_view event, json::Value payload) {
  if (!shell_) return;
  shell_->emit("", std::string(event), json::dump(payload));
  call_event_handlers("", event, payload);
}

void GtkApp::emit_to(std::string_view window_label, std::string_view event, json::Value payload) {
  // An empty label is turned away because the shell call and call_event_handlers below read it as
  // every window; an event meant for one window would otherwise reach them all.
  if (!shell_ || window_label.empty()) return;
  shell_->emit(std::string(window_label), std::string(event), json::dump(payload));
  call_event_handlers(window_label, event, payload);
}

// Delivers by script: a listener with handler 7 is called as window['_7'] in its own window, with
// the event name, listener id and payload as one object. The callers have already checked that the
// shell exists.
void GtkApp::call_event_handlers(std::string_view window_label, std::string_view event, const json::Value& payload) {
  auto listeners = states().try_get<EventListeners>();
  if (!listeners) return;
  for (const auto& listener : listeners->of(event, window_label)) {
    json::Value message{{"event", listener.event}, {"id", listener.id}, {"payload", payload}};
    // The typeof test lets the script pass quietly when the page no longer has that callback, for
    // instance after a reload.
    shell_->run_script(listener.window, "(() => { const f = window['_" + std::to_string(listener.handler) +
                                            "']; if (typeof f === 'function') f(" + json::dump(message) + "); })();");
  }
}

void GtkApp::open_devtools(std::string_view window_label) {
  if (shell_) shell_->open_devtools(window_label);
}

void GtkApp::set_web_view_user_agent(std::string window_label, std::string user_agent, UserAgentDone done) {
  if (!shell_) return;  // no main loop: `done` is dropped unanswered
  shell_->set_user_agent(std::move(window_label), std::move(user_agent), std::move(done));
}

// Runs the same hooks as the end of run(). If the replacement fails the client carries on and they
// run again at the real end, so a hook must stand being run more than once.
void GtkApp::restart() {
  // Nothing is torn down before the new program replaces this one: when it cannot, this client goes on.
  for (auto& hook : exit_hooks_) hook();
  // Flushed now because replacing the process would discard lines still held in memory.
  logger(kLogTarget)->flush();
  std::string failure = gtk::restart_process(args_);
  logger(kLogTarget)->error("{}", failure);
}

// Merges into the saved file instead of rewriting it from scratch: when the file lists two windows
// and only one is open, the entry of the other is kept. A label whose facts cannot be read also
// keeps its old entry.
void GtkApp::save_window_state() {
  if (!window_state_file_ || !shell_) return;
  gtk::WindowStates states = gtk::load_window_states(*window_state_file_);
  for (const std::string& label : shell_->window_labels()) {
    if (std::find(window_state_skip_.begin(), window_state_skip_.end(), label) != window_state_skip_.end()) continue;
    if (auto facts = shell_->window_facts(label)) states[label] = {facts->maximized, facts->visible, facts->fullscreen};
  }
  if (auto saved = gtk::save_window_states(*window_state_file_, states); !saved)
    logger(kLogTarget)->warn("cannot save the window state: {}", saved.error());
}

// Needs the shell, so it must follow a successful build(). The hooks run after the loop has ended
// but while the shell object still exists, which save_window_state depends on.
int GtkApp::run() {
  shell_->run();
  for (auto& hook : exit_hooks_) hook();
  return 0;
}

// Only composes the path; the logging plugin creates the folder.
expected<std::filesystem::path, std::string> log_folder(const AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return unexpected(data.error());
  return *data / "logs";
}

// Leaves one of three states for build() to read: a held guard, no guard with
// single_instance_lost_ set, or no guard and no flag. The last means the running instance took the
// launch, and build() then answers null.
PluginInit Plugins::single_instance(std::function<void(GtkApp&, std::vector<std::string>, std::string)> on_second) {
  return [on_second = std::move(on_second)](GtkApp& app) -> expected<void, std::string> {
    auto guard = gtk::SingleInstance::acquire(
        app.context().config.identifier, app.args(),
        [&app, on_second](std::vector<std::string> args, std::string cwd) { on_second(app, std::move(args), std::move(cwd)); });
    if (!guard) {
      // A running instance that did not take the launch still owns the data: this launch does not run.
      if (guard.error().other_instance_runs) {
        return unexpected("another instance of the client is running but did not take this launch: " +
                          guard.error().message);
      }
      // Without the guard this launch still runs, as the only instance it can know of.
      logger(kLogTarget)->warn("single instance unavailable: {}", guard.error().message);
      // Without this flag the missing guard would look like a hand-over, and build() would end the
      // launch.
      app.single_instance_lost_ = true;
      return {};
    }
    app.single_instance_ = std::move(*guard);  // null: handed over to the running instance
    return {};
  };
}

PluginInit Plugins::logging(std::vector<std::string> disabled_targets, std::size_t max_file_bytes) {
  return [disabled_targets = std::move(disabled_targets), max_file_bytes](GtkApp& app) -> expected<void, std::string> {
    LogOptions options;
    options.level = spdlog::level::info;
    options.console = true;
    options.max_file_bytes = max_file_bytes;
    options.disabled_targets = disabled_targets;
    // Without a log folder the client still logs to the console.
    if (auto folder = log_folder(app); folder) {
      auto data = app.app_data_dir();
      // The data folder is created first because the log folder lies inside it. If either step
      // fails, `options.file` stays unset and logging goes to the console alone.
      if (create_private_dir(*data) && create_private_dir(*folder)) options.file = *folder / kLogFileName;
    }
    init_logging(options);
    return {};
  };
}

// Uses the first configured scheme; later entries are ignored. "mavren" applies when the plugin
// has no configuration, the list is empty or its first entry is not a string.
PluginInit Plugins::deep_links() {
  return [](GtkApp& app) -> expected<void, std::string> {
    const auto& plugins = app.context().config.plugins;
    std::string scheme = "mavren";
    if (auto it = plugins.find("deep-link"); it != plugins.end()) {
      const auto& schemes = it->second.value("desktop", json::Value::object()).value("schemes", json::Value::array());
      if (!schemes.empty() && schemes[0].is_string()) scheme = schemes[0].get<std::string>();
    }
    app.deep_links_ = std::make_unique<DeepLinks>(scheme);
    // Automation runs are throw-away; they never claim the user's scheme handler.
    if (!app.automation()) {
      // A failed registration is only logged: addresses on this launch's command line can still be
      // handled through deep_links_.
      auto registered = gtk::register_scheme_handler(app.context().config.identifier,
                                                     app.context().config.product_name, scheme, gtk::own_executable());
      if (!registered) logger(kLogTarget)->warn("cannot register the {} scheme: {}", scheme, registered.error());
    }
    return {};
  };
}

PluginInit Plugins::opener() {
  return [](GtkApp& app) -> expected<void, std::string> {
    // Read by the shell's open_external callback. While it is false, a page's attempt to leave for
    // an outside address opens nothing.
    app.opener_ = true;
    return {};
  };
}

PluginInit Plugins::dialogs() {
  return [](GtkApp&) -> expected<void, std::string> { return {}; };  // GTK's dialogs need no set-up
}

PluginInit Plugins::notifications() {
  return [](GtkApp& app) -> expected<void, std::string> {
    gtk::init_notifications(app.context().config.product_name);
    return {};
  };
}

PluginInit Plugins::window_state(std::vector<std::string> skip_labels) {
  return [skip_labels = std::move(skip_labels)](GtkApp& app) -> expected<void, std::string> {
    std::filesystem::path folder = gtk::user_config_home() / app.context().config.identifier;
    // Setting the path is what switches the feature on: both save_window_state and the restoring
    // step in build() do nothing without it.
    app.window_state_file_ = folder / kWindowStateFileName;
    app.window_state_skip_ = skip_labels;
    // Capturing by reference is sound because the app owns the hook list. Hooks run in the order
    // added, so this one precedes those the set-up hook adds.
    app.exit_hooks_.push_back([&app] { app.save_window_state(); });
    return {};
  };
}

PluginInit Plugins::global_shortcuts() {
  return [](GtkApp&) -> expected<void, std::string> {
    gtk::init_global_shortcuts();  // none registered yet; the desktop shell adds them
    return {};
  };
}

PluginInit Plugins::autostart(std::vector<std::string> launch_args) {
  return [launch_args = std::move(launch_args)](GtkApp& app) -> expected<void, std::string> {
    app.autostart_.emplace(app.context().config.identifier, app.context().config.product_name, gtk::own_executable(),
                           launch_args);
    return {};
  };
}

PluginInit Plugins::process() {
  return [](GtkApp&) -> expected<void, std::string> { return {}; };  // restart is AppHandle::restart
}

PluginInit Plugins::updater(std::string pubkey) {
  return [pubkey = std::move(pubkey)](GtkApp& app) -> expected<void, std::string> {
    app.updater_pubkey_ = pubkey;
    return {};
  };
}

AppBuilder::AppBuilder(Runtime& runtime, std::vector<std::string> args, bool automation)
    : runtime_(runtime), args_(std::move(args)), automation_(automation) {}

// build() gives a meaning to one name only, "single-instance"; other names are labels. Names are
// not checked for duplicates, so a plugin added twice is initialised twice.
AppBuilder& AppBuilder::plugin(std::string name, PluginInit init) {
  plugins_.emplace_back(std::move(name), std::move(init));
  return *this;
}

// Keeps a single handler: a second call replaces the first. The same holds for invoke_handler and
// setup.
AppBuilder& AppBuilder::on_window_event(WindowEventHook handler) {
  on_window_event_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(std::function<bool(AppHandle&, Invocation, Completion)> handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(std::function<expected<void, std::string>(GtkApp&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

// Each early return destroys the partly built app, and its destructor shuts the runtime down. That
// includes the null answer for a launch that was handed over, so the caller cannot go on using the
// runtime's tasks after it.
expected<std::unique_ptr<GtkApp>, std::string> AppBuilder::build(AppContext context) {
  auto app = std::make_unique<GtkApp>(runtime_, std::move(context), args_, automation_);
  // The callbacks below capture this reference. It stays valid when the unique_ptr is returned,
  // since only the pointer moves and not the object.
  GtkApp& a = *app;
  bool toolkit = false;
  for (auto& [name, init] : plugins_) {
    // The single-instance check needs no display, so a second launch hands over even without one.
    if (!toolkit && name != "single-instance") {
      // Started once, just before the first plugin other than "single-instance". With the order
      // single-instance, logging, a missing display is therefore reported before logging is set
      // up.
      if (!gtk::start_toolkit("mavren-client")) return unexpected(std::string("cannot open a display"));
      toolkit = true;
    }
    if (auto ok = init(a); !ok) return unexpected(ok.error());
    if (name == "single-instance" && !a.single_instance_ && !a.single_instance_lost_) return std::unique_ptr<GtkApp>();
  }
  // Reached without a toolkit only when no plugin beyond "single-instance" was registered.
  if (!toolkit && !gtk::start_toolkit("mavren-client"))
    return unexpected(std::string("cannot open a display"));
  // States come after the plugins, so a plugin's initialiser must not look one up, and before the
  // windows, so that a page's first call finds them.
  for (auto& manage : states_) manage(a);

  gtk::ShellOptions options;
  // Answering nullopt tells the shell that no embedded page has this path. A page without a policy
  // of its own gets an empty policy string.
  options.pages = [&a](std::string_view path) -> std::optional<gtk::PageResponse> {
    auto response = config::resolve_request(a.context().assets, a.context().config.csp, path);
    if (!response) return std::nullopt;
    return gtk::PageResponse{std::string(response->body.begin(), response->body.end()), response->mime_type,
                             response->content_security_policy.value_or("")};
  };
  options.assets = [&a](std::string_view uri, std::string_view range) {
    gtk::FileResponse file;
    auto data = a.app_data_dir();
    // Without a data folder the default-constructed response goes back and the request is never
    // examined.
    if (!data) return file;
    AssetAnswer answer = answer_asset_request(uri, range, a.context().config.asset_protocol_scope, *data);
    file.status = answer.status;
    file.mime_type = std::move(answer.mime_type);
    // Ownership of the descriptor passes to the response here; otherwise it would be closed when
    // `answer` goes out of scope, before the shell could read from it.
    file.fd = answer.file.release();
    file.offset = answer.offset;
    file.length = answer.length;
    file.content_range = std::move(answer.content_range);
    return file;
  };
  options.on_call = [&a, handler = invoke_handler_, page_origin = options.scheme + "://localhost"](gtk::PageCall call) {
    dispatch(a, handler, page_origin, std::move(call));
  };
  options.on_window_event = [&a, hook = on_window_event_](std::string_view label, const gtk::WindowEvent& event) {
    // Saved before the hook decides, while the window still exists: save_window_state covers only
    // windows the shell lists at that moment.
    if (event.kind == gtk::WindowEventKind::close_requested) a.save_window_state();
    return hook ? hook(a, label, event) : false;
  };
  options.open_external = [&a](std::string_view window, std::string_view url) {
    if (a.opener_) open_elsewhere(a, window, url);
  };
  options.automation = automation_info(a.context(), automation_);
  // From here on emit and emit_to reach pages, and shell() may be used.
  a.shell_ = std::make_unique<gtk::Shell>(std::move(options));

  gtk::WindowStates saved;
  if (a.window_state_file_) saved = gtk::load_window_states(*a.window_state_file_);
  for (const auto& settings : a.context().config.windows) {
    if (!settings.create) continue;
    // A repeated label aborts the whole start rather than skipping the second window.
    if (!a.shell_->create_window(window_spec(settings))) return unexpected("window " + settings.label + " exists twice");
    auto skip = std::find(a.window_state_skip_.begin(), a.window_state_skip_.end(), settings.label);
    auto flags = saved.find(settings.label);
    // Saved flags only add to the configuration: a saved `maximized` of false does not undo a
    // configured true, and a saved `visible` of false does not hide a window configured as
    // visible.
    if (a.window_state_file_ && skip == a.window_state_skip_.end() && flags != saved.end()) {
      if (flags->second.maximized) a.shell_->maximize(settings.label);
      if (flags->second.visible) a.shell_->show_and_focus(settings.label);
      if (flags->second.fullscreen) a.shell_->set_fullscreen(settings.label, true);
    }
  }
  // Runs last, so the hook can rely on the plugins, the states and the created windows. Its error
  // discards the app, windows included.
  if (setup_) {
    if (auto ok = setup_(a); !ok) return unexpected(ok.error());
  }
  return app;
}

}  // namespace mavren::app
