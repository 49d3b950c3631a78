// An in-memory application with recording ports for the plugin commands' tests: the shell's ports
// (shell_fakes.h), a recording window control, an autostart flag and the event listeners.
#pragma once
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/frame/in_process_app.h"
#include "app/plugins/event_listeners.h"
#include "app/plugins/plugin_commands.h"
#include "app/plugins/plugin_ports.h"
#include "app/shell/shell_fakes.h"

namespace mavren::app::testing {

// Window actions are logged as "<action> <label>"; traits, monitors and the pointer are as set.
class RecordedWindowControl final : public WindowControlPort {
 public:
  // "widget" is listed but has no traits, position or size below, so tests can reach the answers
  // given for a window the toolkit knows nothing of.
  std::vector<std::string> window_labels() const override { return {"main", "widget"}; }
  std::optional<WindowTraits> traits(std::string_view label) const override {
    if (label != "main") return std::nullopt;
    return traits_;
  }
  std::optional<PixelPoint> inner_position(std::string_view label) const override {
    if (label != "main") return std::nullopt;
    return PixelPoint{110, 230};
  }
  std::optional<PixelSize> outer_size(std::string_view label) const override {
    if (label != "main") return std::nullopt;
    return PixelSize{1210, 830};
  }
  // Empty until a test fills monitors_, so monitor queries find none by default.
  std::vector<MonitorInfo> monitors() const override { return monitors_; }
  std::optional<PixelPoint> cursor_position() const override { return PixelPoint{5, 6}; }
  std::optional<Theme> theme() const override { return Theme::dark; }
  void minimize(std::string_view l) override { log("minimize", l); }
  void unminimize(std::string_view l) override { log("unminimize", l); }
  void toggle_maximize(std::string_view l) override { log("toggle_maximize", l); }
  void request_close(std::string_view l) override { log("close", l); }
  void show(std::string_view l) override { log("show", l); }
  void focus(std::string_view l) override { log("focus", l); }
  void start_dragging(std::string_view l) override { log("drag", l); }

  // Filled by position: title, decorated, resizable, closable, always_on_top, enabled. A new field
  // in the middle of WindowTraits would shift these values. Decorated is false here, against the
  // struct's own default.
  WindowTraits traits_{"Mavren.AI", false, true, true, false, true};
  std::vector<MonitorInfo> monitors_;
  std::vector<std::string> actions;

 private:
  // Two log words differ from their methods: request_close is logged as "close" and start_dragging
  // as "drag", giving entries such as "drag main".
  void log(const char* action, std::string_view label) { actions.push_back(action + std::string(" ") + std::string(label)); }
};

// Keeps the autostart entry as a flag. With `refuse` set, enable() fails and leaves the flag as it
// was; disable() takes no notice of `refuse`.
class FlagAutostart final : public AutostartPort {
 public:
  expected<void, std::string> enable() override {
    if (refuse) return unexpected(std::string("read-only file system"));
    enabled = true;
    return {};
  }
  expected<void, std::string> disable() override {
    enabled = false;
    return {};
  }
  bool is_enabled() const override { return enabled; }
  bool enabled = false;
  bool refuse = false;
};

// Gives each test a fresh application with its fakes registered as state, and call() to run a
// command as the page would. The fakes are shared pointers held here as well, so a test can set
// them up before a call and read what they recorded after it.
class PluginTest : public ::testing::Test {
 protected:
  // Runs after the member initialisers below, so each object exists before it is wired. The file
  // chooser and the launch links stay empty; a test that needs them sets them through ports_.
  PluginTest() {
    shell_->notifier = notifier_;
    shell_->desktop = desktop_;
    ports_->identity = {"Mavren.AI", "1.0.0", "ai.mavren.client", "2.42.5"};
    ports_->autostart = autostart_;
    ports_->windows = windows_;
    app_.states().manage(shell_);
    app_.states().manage(ports_);
    app_.states().manage(listeners_);
  }
  // The body runs before the members are destroyed, so the runtime is stopped while the
  // application and the ports still exist.
  ~PluginTest() override { runtime_.shutdown(); }

  // Calls come from the window "main" with an empty argument object unless told otherwise; passing
  // nullopt as the window sends a call that names none.
  Settlement call(const std::string& name, json::Value args = json::Value::object(),
                  std::optional<std::string> window = "main") {
    Invocation invocation{name, std::move(args), std::move(window)};
    // A call never answered (a restart) drops the promise: get() then throws std::future_error.
    auto answer = std::make_shared<std::promise<Settlement>>();
    auto future = answer->get_future();
    invoke_plugin(app_, std::move(invocation), [answer](Settlement s) { answer->set_value(std::move(s)); });
    return future.get();
  }

  // Built with the same helpers the rows use, so a test compares the whole rejection, code and
  // message, without repeating the text.
  static Settlement unavailable(const std::string& key) {
    return unexpected(json::write(unavailable_error(key)));
  }

  // Must stay declared before app_, which takes it at construction. Members are destroyed in
  // reverse order, so the runtime also outlives the application.
  Runtime runtime_;
  InProcessApp app_{runtime_};
  std::shared_ptr<ShellPorts> shell_ = std::make_shared<ShellPorts>();
  std::shared_ptr<PluginPorts> ports_ = std::make_shared<PluginPorts>();
  std::shared_ptr<RecordedNotifier> notifier_ = std::make_shared<RecordedNotifier>();
  std::shared_ptr<RecordedDesktop> desktop_ = std::make_shared<RecordedDesktop>();
  std::shared_ptr<RecordedWindowControl> windows_ = std::make_shared<RecordedWindowControl>();
  std::shared_ptr<FlagAutostart> autostart_ = std::make_shared<FlagAutostart>();
  std::shared_ptr<EventListeners> listeners_ = std::make_shared<EventListeners>();
};

}  // namespace mavren::app::testing
