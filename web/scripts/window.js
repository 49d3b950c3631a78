// The main window's own title bar (the window has no system frame) and the shell's settings: the floating
// widget's policy and size, and the log folder.
import { button, checkbox, chooser, element, field, messageSlot } from "./dom.js";
import { describeError, invoke, perform } from "./ipc.js";
import { productName } from "./version.js";

const POLICIES = [
  ["auto", "While recording, when the main window is not in front"],
  ["always", "Whenever recording"],
  ["never", "Never"],
];

function controlButton(id, text, title) {
  const node = element("button", "title-bar-button", text);
  node.id = id;
  node.type = "button";
  node.title = title;
  return node;
}

// The bar drags the window; a double click maximises or restores it. Answers the <header> element.
export function renderTitleBar() {
  const bar = element("header", "title-bar");
  bar.id = "title-bar";
  const name = element("span", "title-bar-name", productName);
  const drag = element("div", "title-bar-drag");
  const error = element("span", "title-bar-error");
  error.id = "title-bar-error";
  error.setAttribute("role", "alert");
  const minimize = controlButton("window-minimize", "\u2013", "Minimise");
  const maximize = controlButton("window-maximize", "\u25a1", "Maximise");
  const close = controlButton("window-close", "\u2715", "Close");
  const controls = element("div", "title-bar-controls");
  controls.append(minimize, maximize, close);
  bar.append(name, drag, error, controls);

  const call = (command) =>
    invoke(command).then(
      (answer) => {
        error.textContent = "";
        return answer;
      },
      (failure) => {
        error.textContent = describeError(failure);
        return undefined;
      },
    );

  const showMaximized = (maximized) => {
    bar.dataset.maximized = maximized ? "true" : "false";
    maximize.textContent = maximized ? "\u2750" : "\u25a1";
    maximize.title = maximized ? "Restore" : "Maximise";
  };
  const refreshMaximized = () =>
    call("plugin:window|is_maximized").then((maximized) => {
      if (typeof maximized === "boolean") showMaximized(maximized);
    });

  bar.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.detail > 1 || event.target.closest("button")) return;
    call("plugin:window|start_dragging");
  });
  bar.addEventListener("dblclick", (event) => {
    if (event.target.closest("button")) return;
    call("plugin:window|toggle_maximize").then(refreshMaximized);
  });
  minimize.addEventListener("click", () => call("plugin:window|minimize"));
  maximize.addEventListener("click", () => call("plugin:window|toggle_maximize").then(refreshMaximized));
  close.addEventListener("click", () => call("plugin:window|close"));
  // The window manager maximises and restores too (keys, its own menu): the page follows its size.
  window.addEventListener("resize", () => refreshMaximized());

  showMaximized(false);
  refreshMaximized();
  return bar;
}

// Fills `container` with the widget's policy and collapsed size and a button that opens the log folder; each
// control tells its own failure beside it and goes back to what is stored.
export function renderShellSettings(container) {
  const policy = chooser("widget-policy", POLICIES);
  const policyMessage = messageSlot("", "widget-policy-error");
  const collapsed = checkbox("widget-collapsed");
  const collapsedMessage = messageSlot("", "widget-collapsed-error");
  const openLogs = button("Open log folder", "", "open-logs");
  const logsMessage = messageSlot("", "open-logs-error");
  container.append(field("Show the floating widget", policy), policyMessage,
                   field("Keep the widget small", collapsed), collapsedMessage, openLogs, logsMessage);

  const load = () => {
    perform(null, policyMessage, () => invoke("settings_get", { key: "widget.policy" })).then((done) => {
      if (done) policy.value = POLICIES.some(([name]) => name === done.value) ? done.value : "auto";
    });
    perform(null, collapsedMessage, () => invoke("settings_get", { key: "widget.collapsed" })).then((done) => {
      if (done) collapsed.checked = done.value === true;
    });
  };
  const change = (control, slot, command, args) =>
    perform(control, slot, () => invoke(command, args())).then((done) => done || load());
  policy.addEventListener("change", () => change(policy, policyMessage, "widget_set_policy", () => ({ policy: policy.value })));
  collapsed.addEventListener("change", () =>
    change(collapsed, collapsedMessage, "widget_set_collapsed", () => ({ collapsed: collapsed.checked })));
  openLogs.addEventListener("click", () => perform(openLogs, logsMessage, () => invoke("shell_open_logs")));
  load();
}
