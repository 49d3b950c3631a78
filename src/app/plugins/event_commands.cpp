// Events between the pages: a page emits to every window or to one, and listens through its own callbacks.
#include <optional>
#include <string>

#include "app/plugins/event_listeners.h"
#include "app/plugins/plugin_rows.h"

namespace mavren::app {
namespace {

// Rows are found by the full command string, so key("emit") gives "plugin:event|emit".
std::string key(std::string_view command) { return "plugin:event|" + std::string(command); }

// The emit, emit_to and listen handlers call this before anything else, so a bad name has no
// effect. unlisten skips it: a malformed name simply matches no registration.
expected<void, CommandError> checked_name(const std::string& event) {
  if (is_event_name(event)) return {};
  return unexpected(CommandError::make(
      "event.invalid_name", "event names may hold only letters, digits and \"-\", \"/\", \":\", \"_\": " + event));
}

// The target of emit_to: a window label, or {"kind", "label"?}. None: the pages are not among the targets.
struct Target {
  bool every_window = false;
  std::string label;
};
// Three outcomes: "widget" gives a Target with that label, {"kind": "App"} gives a success holding
// an empty optional, and 5 gives the error.
expected<std::optional<Target>, CommandError> target_of(const json::Value& target) {
  if (target.is_string()) return Target{false, target.get<std::string>()};
  // Built once up front because each refusal below returns this same error, quoting the whole
  // target.
  auto bad = unexpected(CommandError::make("event.invalid_target", "not an event target: " + json::dump(target)));
  if (!target.is_object()) return bad;
  auto kind = target.find("kind");
  if (kind == target.end() || !kind->is_string()) return bad;
  const std::string k = kind->get<std::string>();
  if (k == "Any") return Target{true, ""};
  // Spelled as an empty optional so that the result is a success without a target, not an error.
  if (k == "App") return std::optional<Target>();
  // These kinds are not told apart afterwards: only the label is kept, and it must be a string.
  if (k == "AnyLabel" || k == "Window" || k == "Webview" || k == "WebviewWindow") {
    auto label = target.find("label");
    if (label == target.end() || !label->is_string()) return bad;
    return Target{false, label->get<std::string>()};
  }
  return bad;
}

}  // namespace

void add_event_commands(CommandTable& table) {
  table.add(sync_command(
      key("emit"),
      [](AppHandle& app, std::string event, std::optional<json::Value> payload) -> expected<void, CommandError> {
        if (auto ok = checked_name(event); !ok) return ok;
        app.emit(event, payload.value_or(nullptr));
        return {};
      },
      app(), arg<std::string>("event"), arg<std::optional<json::Value>>("payload")));
  table.add(sync_command(
      key("emit_to"),
      [](AppHandle& app, json::Value target, std::string event,
         std::optional<json::Value> payload) -> expected<void, CommandError> {
        if (auto ok = checked_name(event); !ok) return ok;
        auto to = target_of(target);
        if (!to) return unexpected(to.error());
        // `!to` above tests for an error; `!*to` tests the optional inside, so an App target
        // succeeds and emits nothing.
        if (!*to) return {};  // only native listeners, and none listens to the pages
        if ((*to)->every_window) app.emit(event, payload.value_or(nullptr));
        else app.emit_to((*to)->label, event, payload.value_or(nullptr));
        return {};
      },
      app(), arg<json::Value>("target"), arg<std::string>("event"), arg<std::optional<json::Value>>("payload")));
  table.add(sync_command(
      key("listen"),
      [](const Window& window, EventListeners& listeners, std::string event,
         std::uint32_t handler) -> expected<std::uint32_t, CommandError> {
        // The error is wrapped anew because this handler returns an id, not void.
        if (auto ok = checked_name(event); !ok) return unexpected(ok.error());
        // The label comes from the calling window, not from an argument, so a page registers
        // callbacks for its own window only.
        return listeners.listen(window.label(), std::move(event), handler);
      },
      window(), state<EventListeners>("state"), arg<std::string>("event"), arg<std::uint32_t>("handler")));
  table.add(sync_command(
      key("unlisten"),
      [](const Window& window, EventListeners& listeners, std::string event, std::uint32_t id) {
        // The bool result is dropped, so the page gets the same answer whether or not something
        // was removed.
        listeners.unlisten(window.label(), event, id);  // an unknown id is already gone
      },
      window(), state<EventListeners>("state"), arg<std::string>("event"), arg<std::uint32_t>("eventId")));
}

}  // namespace mavren::app
