// The page's window plugin on its own window: its geometry, its monitors and its state; the title bar's
// actions; the web views; and the native file chooser.
#include <cstdint>
#include <optional>
#include <string>

#include "app/plugins/plugin_commands.h"
#include "app/plugins/plugin_ports.h"
#include "app/plugins/plugin_rows.h"
#include "common/text.h"

namespace mavren::app {
namespace {

std::string key(std::string_view command) { return "plugin:window|" + std::string(command); }

json::Value position_json(PixelPoint p) { return json::Value{{"x", p.x}, {"y", p.y}}; }
json::Value size_json(PixelSize s) { return json::Value{{"width", s.width}, {"height", s.height}}; }
json::Value rect_position(const MonitorRect& r) { return position_json({r.x, r.y}); }
// Negative sides are raised to 0 before the cast; otherwise a width of -5 would become 4294967291.
json::Value rect_size(const MonitorRect& r) {
  return size_json({static_cast<std::uint32_t>(std::max(0, r.width)), static_cast<std::uint32_t>(std::max(0, r.height))});
}

// Sizes and positions go out in physical pixels, unscaled, with the factor beside them for the
// page to convert. A monitor without a name gets null, so the key is present either way.
json::Value monitor_json(const MonitorInfo& m) {
  json::Value out;
  out["name"] = m.name ? json::Value(*m.name) : json::Value(nullptr);
  out["size"] = rect_size(m.area);
  out["position"] = rect_position(m.area);
  out["workArea"] = json::Value{{"position", rect_position(m.work_area)}, {"size", rect_size(m.work_area)}};
  out["scaleFactor"] = m.scale_factor;
  return out;
}

// The left and top edges belong to the rectangle, the right and bottom ones do not. With monitors
// at x 0 and x 1920, each 1920 wide, the point 1920 lies on the second only. The sums are made in
// 64 bits so that an edge near the integer limit cannot overflow.
bool contains(const MonitorRect& r, std::int64_t x, std::int64_t y) {
  return x >= r.x && y >= r.y && x < std::int64_t{r.x} + r.width && y < std::int64_t{r.y} + r.height;
}

// The monitor holding the point, as JSON; null when none does.
json::Value monitor_at(const WindowControlPort& windows, std::int64_t x, std::int64_t y) {
  // The first match wins, so for monitors that overlap or mirror each other the port's order
  // decides.
  for (const auto& m : windows.monitors()) {
    if (contains(m.area, x, y)) return monitor_json(m);
  }
  return nullptr;
}

// The window ports both, or the reason the command cannot answer here.
struct Ports {
  // References into the registered ports, meant for the length of one call; an answer must not
  // keep them.
  DesktopPort& desktop;
  WindowControlPort& windows;
};
// Both ports are required even when the command uses just one of them, so the window commands
// built on this become unavailable together. The command name serves only to build the error.
expected<Ports, CommandError> ports_for(std::string_view command, const ShellPorts& shell, const PluginPorts& plugin) {
  if (!shell.desktop || !plugin.windows) return unexpected(unavailable_error(key(command)));
  return Ports{*shell.desktop, *plugin.windows};
}

// A row over the calling window and both ports: `answer(window label, ports)` gives the JSON answer.
template <class Answer>
Command window_row(std::string_view command, Answer answer) {
  // The sources after the lambda fill its parameters in order, so both lists must change together.
  // The lambda keeps `command` as a view, which is why callers pass literals. Ports are checked on
  // each call, not when the row is built.
  return sync_command(
      key(command),
      [command, answer](const Window& window, const ShellPorts& shell,
                        const PluginPorts& plugin) -> expected<json::Value, CommandError> {
        auto ports = ports_for(command, shell, plugin);
        if (!ports) return unexpected(ports.error());
        return answer(window.label(), *ports);
      },
      window(), state<ShellPorts>("shell"), state<PluginPorts>("ports"));
}

// A row that acts on the calling window and answers null.
template <class Act>
Command action_row(std::string_view command, Act act) {
  // Null says only that the action was passed on: the port's actions return nothing, so an unknown
  // label or a refusal by the window manager does not show in the answer.
  return window_row(command, [act](const std::string& label, Ports& ports) {
    act(ports.windows, label);
    return json::Value(nullptr);
  });
}

// T is deduced from the optional and from the converter alike, so a mismatched pair does not
// compile.
template <class T>
json::Value or_null(const std::optional<T>& value, json::Value (*to_json)(T)) {
  return value ? to_json(*value) : json::Value(nullptr);
}

// Yes-or-no questions answer false for a window the ports do not know, while title and theme
// answer null. The flags are read through member pointers, so a new one needs just a table entry.
void add_state_queries(CommandTable& table) {
  using Fact = bool WindowView::*;
  const std::pair<std::string_view, Fact> facts[] = {
      {"is_focused", &WindowView::focused}, {"is_fullscreen", &WindowView::fullscreen},
      {"is_maximized", &WindowView::maximized}, {"is_minimized", &WindowView::minimized},
      {"is_visible", &WindowView::visible}};
  for (const auto& [command, fact] : facts) {
    // The capture copies the member pointer into the row, which lives on after this loop and its
    // array are gone.
    table.add(window_row(command, [fact = fact](const std::string& label, Ports& ports) {
      auto view = ports.desktop.window_view(label);
      return json::Value(view && (*view).*fact);
    }));
  }
  using Trait = bool WindowTraits::*;
  // A window the user may resize may be maximized; minimizing is always offered by the window manager.
  const std::pair<std::string_view, Trait> traits[] = {
      {"is_always_on_top", &WindowTraits::always_on_top}, {"is_closable", &WindowTraits::closable},
      {"is_decorated", &WindowTraits::decorated}, {"is_enabled", &WindowTraits::enabled},
      {"is_maximizable", &WindowTraits::resizable}, {"is_resizable", &WindowTraits::resizable}};
  for (const auto& [command, trait] : traits) {
    table.add(window_row(command, [trait = trait](const std::string& label, Ports& ports) {
      auto t = ports.windows.traits(label);
      return json::Value(t && (*t).*trait);
    }));
  }
  // Having traits at all is the test: true for a window the toolkit knows, false for another.
  table.add(window_row("is_minimizable", [](const std::string& label, Ports& ports) {
    return json::Value(ports.windows.traits(label).has_value());
  }));
  table.add(window_row("title", [](const std::string& label, Ports& ports) {
    auto t = ports.windows.traits(label);
    // A title can hold bytes that are not valid UTF-8, which JSON text cannot carry, so it is
    // converted first.
    return t ? json::Value(text::lossy_utf8(t->title)) : json::Value(nullptr);
  }));
  // The label goes unused because the theme is the same for all windows.
  table.add(window_row("theme", [](const std::string&, Ports& ports) {
    auto theme = ports.windows.theme();
    if (!theme) return json::Value(nullptr);
    return json::Value(*theme == Theme::dark ? "dark" : "light");
  }));
}

// The geometry comes from two ports: outer position, inner size and scale from the desktop port,
// inner position and outer size from the window port. A value the port cannot give becomes null,
// except the scale.
void add_geometry_queries(CommandTable& table) {
  table.add(window_row("outer_position", [](const std::string& label, Ports& ports) {
    return or_null(ports.desktop.outer_position(label), &position_json);
  }));
  table.add(window_row("inner_position", [](const std::string& label, Ports& ports) {
    return or_null(ports.windows.inner_position(label), &position_json);
  }));
  table.add(window_row("inner_size", [](const std::string& label, Ports& ports) {
    return or_null(ports.desktop.inner_size(label), &size_json);
  }));
  table.add(window_row("outer_size", [](const std::string& label, Ports& ports) {
    return or_null(ports.windows.outer_size(label), &size_json);
  }));
  table.add(window_row("scale_factor", [](const std::string& label, Ports& ports) {
    // Falls back to 1 rather than null, so the page can calculate with the answer without testing
    // it.
    return json::Value(ports.desktop.scale_factor(label).value_or(1.0));
  }));
  table.add(window_row("cursor_position", [](const std::string&, Ports& ports) {
    return or_null(ports.windows.cursor_position(), &position_json);
  }));
  table.add(window_row("available_monitors", [](const std::string&, Ports& ports) {
    // Made an array from the start, so that no monitors gives an empty list and not null.
    json::Value list = json::Value::array();
    for (const auto& m : ports.windows.monitors()) list.push_back(monitor_json(m));
    return list;
  }));
  table.add(window_row("primary_monitor", [](const std::string&, Ports& ports) {
    // Gives the first monitor marked primary, or null when none is; no other monitor is put in its
    // place.
    for (const auto& m : ports.windows.monitors()) {
      if (m.primary) return monitor_json(m);
    }
    return json::Value(nullptr);
  }));
  // The monitor under the window's centre.
  table.add(window_row("current_monitor", [](const std::string& label, Ports& ports) {
    // Uses the outer size, frame included, to match the outer position. A window at (100, 200) of
    // 1210 by 830 is looked up at (705, 615).
    auto at = ports.desktop.outer_position(label);
    auto size = ports.windows.outer_size(label);
    if (!at || !size) return json::Value(nullptr);
    // Widened first because positions can be negative and sizes are unsigned: at x -1920 with
    // width 1210 the centre is -1315, where 32-bit unsigned arithmetic would wrap round. Null when
    // the centre lies on no monitor.
    return monitor_at(ports.windows, std::int64_t{at->x} + size->width / 2, std::int64_t{at->y} + size->height / 2);
  }));
  // Not a window_row, since the answer depends on the point and not on the calling window. The
  // fractional coordinates are cut towards zero, so 1919.9 counts as 1919 and -0.5 as 0.
  table.add(sync_command(
      key("monitor_from_point"),
      [](const ShellPorts& shell, const PluginPorts& plugin, double x, double y) -> expected<json::Value, CommandError> {
        auto ports = ports_for("monitor_from_point", shell, plugin);
        if (!ports) return unexpected(ports.error());
        return monitor_at(ports->windows, static_cast<std::int64_t>(x), static_cast<std::int64_t>(y));
      },
      state<ShellPorts>("shell"), state<PluginPorts>("ports"), arg<double>("x"), arg<double>("y")));
  // Lists the labels of all windows, not just the caller's.
  table.add(window_row("get_all_windows", [](const std::string&, Ports& ports) {
    json::Value list = json::Value::array();
    for (const auto& label : ports.windows.window_labels()) list.push_back(label);
    return list;
  }));
}

void add_actions(CommandTable& table) {
  table.add(action_row("minimize", [](WindowControlPort& w, const std::string& l) { w.minimize(l); }));
  table.add(action_row("unminimize", [](WindowControlPort& w, const std::string& l) { w.unminimize(l); }));
  table.add(action_row("toggle_maximize", [](WindowControlPort& w, const std::string& l) { w.toggle_maximize(l); }));
  // A second name for the same action; both must keep calling the same port method.
  table.add(action_row("internal_toggle_maximize",
                       [](WindowControlPort& w, const std::string& l) { w.toggle_maximize(l); }));
  // Only a request: the close rules may keep the window open, so the null answer does not mean it
  // is gone.
  table.add(action_row("close", [](WindowControlPort& w, const std::string& l) { w.request_close(l); }));
  table.add(action_row("show", [](WindowControlPort& w, const std::string& l) { w.show(l); }));
  table.add(action_row("set_focus", [](WindowControlPort& w, const std::string& l) { w.focus(l); }));
  table.add(action_row("start_dragging", [](WindowControlPort& w, const std::string& l) { w.start_dragging(l); }));
  // Names of the phone systems' activities and scenes; a desktop window has none.
  table.add(unavailable_command(key("activity_name")));
  table.add(unavailable_command(key("scene_identifier")));
}

std::string webview_key(std::string_view command) { return "plugin:webview|" + std::string(command); }

// Each window holds one web view of its own label, filling its inner area.
void add_webview_commands(CommandTable& table) {
  // Derived from the window labels, each serving as both the view's label and its window's. It
  // needs only the window port, so it makes its own check instead of using ports_for.
  table.add(sync_command(
      webview_key("get_all_webviews"),
      [](const PluginPorts& plugin) -> expected<json::Value, CommandError> {
        if (!plugin.windows) return unexpected(unavailable_error(webview_key("get_all_webviews")));
        json::Value list = json::Value::array();
        for (const auto& label : plugin.windows->window_labels())
          list.push_back(json::Value{{"label", label}, {"windowLabel", label}});
        return list;
      },
      state<PluginPorts>("ports")));
  // The view starts at its window's inner corner, so the position is fixed and needs no port; this
  // row answers even where the other window queries are unavailable.
  table.add(sync_command(
      webview_key("webview_position"), [](const Window&) { return position_json({0, 0}); }, window()));
  // The view fills the inner area, so its size is the window's inner size, or null when that is
  // unknown. Only the desktop port is needed.
  table.add(sync_command(
      webview_key("webview_size"),
      [](const Window& window, const ShellPorts& shell) -> expected<json::Value, CommandError> {
        if (!shell.desktop) return unexpected(unavailable_error(webview_key("webview_size")));
        return or_null(shell.desktop->inner_size(window.label()), &size_json);
      },
      window(), state<ShellPorts>("shell")));
  // The developer tools open in debug mode only (debug_open_devtools), never at a page's word.
  table.add(unavailable_command(webview_key("internal_toggle_devtools")));
}

// The chooser of one local file ("plugin:dialog|open", optional `title`): its path, or null when the user
// cancelled. Answered later, from the chooser.
Command file_chooser_row() {
  // Written by hand because sync_command answers with what its function returns, whereas this
  // answer comes after start has returned.
  Command row{"plugin:dialog|open", Mode::sync, {}, nullptr};
  row.start = [](CallContext call) {
    auto ports = call.app->states().try_get<PluginPorts>();
    if (!ports || !ports->choose_file) {
      call.reject(json::write(unavailable_error(call.name)));
      return;
    }
    // Used unless the payload is an object with a text `title`. Another payload or a title of
    // another type is passed over, not rejected.
    std::string title = "选择文件";
    if (const auto* args = std::get_if<json::Value>(&call.payload); args && args->is_object()) {
      if (auto it = args->find("title"); it != args->end() && it->is_string()) title = it->get<std::string>();
    }
    // The completion moves into the callback, which outlives `call`; from here on only the
    // callback may answer. A cancelled choice is a success with null. A path that is not valid
    // UTF-8 is rejected rather than altered, since a changed path would no longer name the file.
    ports->choose_file(title, [done = std::move(call.done)](std::string path) {
      if (path.empty()) done(Settlement(json::Value(nullptr)));
      else if (!text::is_valid_utf8(path)) done(Settlement(unexpected(json::Value("path contains invalid UTF-8 characters"))));
      else done(Settlement(json::Value(std::move(path))));
    });
  };
  return row;
}

}  // namespace

// The rows look up their ports when called, not here, so the table can be built before any ports
// are registered.
void add_window_commands(CommandTable& table) {
  add_state_queries(table);
  add_geometry_queries(table);
  add_actions(table);
  add_webview_commands(table);
  table.add(file_chooser_row());
}

}  // namespace mavren::app
