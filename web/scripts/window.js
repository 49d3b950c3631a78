// The main window's own title bar (the window has no system frame) and the shell's settings: the floating
// widget's policy and size, and the log folder.
import { element, option } from "./dom.js";
import { describeError, invoke } from "./ipc.js";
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

function errorLine(id) {
  const line = element("span", "shell-setting-error");
  line.id = id;
  line.setAttribute("role", "alert");
  return line;
}

// The widget's policy and collapsed size, and a button that opens the log folder.
export function renderShellSettings(container) {
  const section = element("section", "shell-settings");
  section.id = "shell-settings";
  section.append(element("h2", "section-title", "Floating widget and logs"));

  const policy = element("select");
  policy.id = "widget-policy";
  for (const [value, text] of POLICIES) policy.append(option(value, text));
  const policyError = errorLine("widget-policy-error");
  const policyRow = element("label", "field");
  policyRow.append(element("span", "field-name", "Show the floating widget"), policy, policyError);

  const collapsed = element("input");
  collapsed.id = "widget-collapsed";
  collapsed.type = "checkbox";
  collapsed.setAttribute("role", "switch");
  const collapsedError = errorLine("widget-collapsed-error");
  const collapsedRow = element("label", "check");
  collapsedRow.append(collapsed, element("span", "", "Keep the widget small"), collapsedError);

  const openLogs = element("button", "button", "Open log folder");
  openLogs.id = "open-logs";
  openLogs.type = "button";
  const logsError = errorLine("open-logs-error");
  const logsRow = element("div", "shell-setting-row");
  logsRow.append(openLogs, logsError);

  section.append(policyRow, collapsedRow, logsRow);
  container.append(section);

  // Each control shows its own failure next to it and goes back to what is stored.
  const settle = (line, restore) => (failure) => {
    line.textContent = describeError(failure);
    if (restore) restore();
  };
  const load = () => {
    invoke("settings_get", { key: "widget.policy" }).then((value) => {
      policy.value = POLICIES.some(([name]) => name === value) ? value : "auto";
    }, settle(policyError));
    invoke("settings_get", { key: "widget.collapsed" }).then((value) => {
      collapsed.checked = value === true;
    }, settle(collapsedError));
  };

  policy.addEventListener("change", () => {
    policyError.textContent = "";
    invoke("widget_set_policy", { policy: policy.value }).catch(settle(policyError, load));
  });
  collapsed.addEventListener("change", () => {
    collapsedError.textContent = "";
    invoke("widget_set_collapsed", { collapsed: collapsed.checked }).catch(settle(collapsedError, load));
  });
  openLogs.addEventListener("click", () => {
    logsError.textContent = "";
    invoke("shell_open_logs").catch(settle(logsError));
  });
  load();
}
