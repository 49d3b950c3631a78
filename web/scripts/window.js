// The main window's own title bar (the window has no system frame) and the shell's settings: the floating
// widget's policy and size, closing to the tray, starting with the system, and the log folder.
import { button, checkbox, chooser, element, field, messageSlot } from "./dom.js";
import { errorParts, t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";
import { productName } from "./version.js";

const POLICIES = ["auto", "always", "never"];

// The page draws the buttons' tips itself: the toolkit's tooltip keeps its old text, shown, when the button
// changes under a still pointer (maximise becomes restore).
function named(node, text) {
  node.dataset.tip = text;
  node.setAttribute("aria-label", text);
}

function controlButton(id, text, title) {
  const node = element("button", "title-bar-button", text);
  node.id = id;
  node.type = "button";
  named(node, title);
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
  const minimize = controlButton("window-minimize", "\u2013", t("window.minimize"));
  const maximize = controlButton("window-maximize", "\u25a1", t("window.maximize"));
  const close = controlButton("window-close", "\u2715", t("window.close"));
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
        const { text, detail } = errorParts(failure);
        error.textContent = text;
        error.title = detail;
        return undefined;
      },
    );

  const showMaximized = (maximized) => {
    bar.dataset.maximized = maximized ? "true" : "false";
    maximize.textContent = maximized ? "\u2750" : "\u25a1";
    named(maximize, t(maximized ? "window.restore" : "window.maximize"));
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
  // The engine keeps a button hovered until the pointer moves again, also when the window was hidden, restored
  // or resized under it (the close button stayed red): no hover look until the pointer moves.
  const stale = () => bar.classList.add("stale");
  window.addEventListener("resize", stale);
  window.addEventListener("blur", stale);
  document.addEventListener("visibilitychange", stale);
  document.addEventListener("mousemove", () => bar.classList.remove("stale"));

  showMaximized(false);
  refreshMaximized();
  return bar;
}

// Fills `container` with the widget's policy and collapsed size, starting with the system and a button that
// opens the log folder; each control tells its own failure beside it and goes back to what is stored.
// Answers { refresh }, which reads the stored values again (the widget changes its size itself).
export function renderShellSettings(container) {
  const policy = chooser("widget-policy", POLICIES.map((name) => [name, t(`widget.policy.${name}`)]));
  const policyMessage = messageSlot("", "widget-policy-error");
  const collapsed = checkbox("widget-collapsed");
  const collapsedMessage = messageSlot("", "widget-collapsed-error");
  const closeToTray = checkbox("close-to-tray");
  const closeToTrayMessage = messageSlot("", "close-to-tray-error");
  const autostart = checkbox("autostart");
  const autostartMessage = messageSlot("", "autostart-error");
  const openLogs = button(t("settings.open_logs"), "", "open-logs");
  const logsMessage = messageSlot("", "open-logs-error");
  container.append(field(t("widget.policy"), policy), policyMessage,
                   field(t("widget.collapsed"), collapsed), collapsedMessage,
                   field(t("settings.close_to_tray"), closeToTray), closeToTrayMessage,
                   field(t("settings.autostart"), autostart), autostartMessage, openLogs, logsMessage);

  const load = () => {
    perform(null, policyMessage, () => invoke("settings_get", { key: "widget.policy" })).then((done) => {
      if (done) policy.value = POLICIES.includes(done.value) ? done.value : "auto";
    });
    perform(null, collapsedMessage, () => invoke("settings_get", { key: "widget.collapsed" })).then((done) => {
      if (done) collapsed.checked = done.value === true;
    });
    // Absent or not a boolean: the shell's default, to the tray.
    perform(null, closeToTrayMessage, () => invoke("settings_get", { key: "app.close-to-tray" })).then((done) => {
      if (done) closeToTray.checked = done.value !== false;
    });
    perform(null, autostartMessage, () => invoke("plugin:autostart|is_enabled")).then((done) => {
      if (done) autostart.checked = done.value === true;
    });
  };
  const change = (control, slot, command, args) =>
    perform(control, slot, () => invoke(command, args())).then((done) => done || load());
  policy.addEventListener("change", () => change(policy, policyMessage, "widget_set_policy", () => ({ policy: policy.value })));
  collapsed.addEventListener("change", () =>
    change(collapsed, collapsedMessage, "widget_set_collapsed", () => ({ collapsed: collapsed.checked })));
  closeToTray.addEventListener("change", () => change(closeToTray, closeToTrayMessage, "settings_set",
    () => ({ key: "app.close-to-tray", value: closeToTray.checked })));
  autostart.addEventListener("change", () =>
    change(autostart, autostartMessage, `plugin:autostart|${autostart.checked ? "enable" : "disable"}`, () => ({})));
  openLogs.addEventListener("click", () => perform(openLogs, logsMessage, () => invoke("shell_open_logs")));
  // A collapse or an expansion made on the widget itself: the switch follows at once.
  listen("widget://collapsed", (value) => { collapsed.checked = value === true; });
  window.addEventListener("focus", load);
  load();
  return { refresh: load };
}
