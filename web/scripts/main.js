// The single-page application: picks the view for the window's route. The main window has no system frame,
// so its view draws the title bar; the floating widget window loads the route "/widget". The main view is a
// left navigation of areas, one shown at a time.
import { renderAccount } from "./account.js";
import { button, element } from "./dom.js";
import { language, t } from "./i18n.js";
import { invoke } from "./ipc.js";
import { renderLibrary } from "./library.js";
import { renderMeetingPrompt } from "./meeting.js";
import { renderNetwork } from "./network.js";
import { renderRecording } from "./recording.js";
import { renderSettings } from "./settings.js";
import { productName, clientVersion } from "./version.js";
import { renderWidget } from "./widget.js";
import { renderShellSettings, renderTitleBar } from "./window.js";
import { renderWorkspace } from "./workspace.js";

const AREAS = ["record", "library", "workspace", "account", "settings"];

// The texts the shell shows itself (tray, quit prompt, notices), in the page's language.
const LABELS = ["open", "startRecording", "stopRecording", "pauseRecording", "resumeRecording", "quit",
  "tooltipIdle", "tooltipRecording", "tooltipPaused", "quitTitle", "quitRecording", "quitUploading", "quitConfirm",
  "cancel", "hiddenTitle", "hiddenBody", "savedTitle", "savedBody", "errorTitle", "meetingRecord", "meetingTitle",
  "meetingBody", "meetingAutoStarted"];

function pushShellLabels() {
  const labels = {};
  // The placeholders are the shell's, kept as they stand.
  for (const key of LABELS) labels[key] = t(`shell.${key}`, { product: productName, app: "{{app}}", title: "{{title}}" });
  invoke("shell_set_labels", { labels }).catch(() => {});
}

function renderMain(root) {
  const titleBar = renderTitleBar();

  const nav = element("nav", "nav");
  const content = element("main", "content");
  const panels = {};
  const tabs = {};
  const onShow = {};  // area -> what brings its lists up to date when it is shown

  function showArea(name) {
    for (const area of AREAS) {
      panels[area].hidden = area !== name;
      tabs[area].classList.toggle("current", area === name);
      if (area === name) tabs[area].setAttribute("aria-current", "page");
      else tabs[area].removeAttribute("aria-current");
    }
    document.body.dataset.area = name;
    if (onShow[name]) onShow[name]();
  }

  for (const name of AREAS) {
    const title = t(`nav.${name}`);
    const tab = button(title, "nav-item", `nav-${name}`);
    tab.addEventListener("click", () => showArea(name));
    tabs[name] = tab;
    nav.append(tab);
    const panel = element("section", "area");
    panel.id = `area-${name}`;
    panel.append(element("h1", "area-title", title));
    panels[name] = panel;
  }
  const footer = element("div", "nav-footer");
  renderNetwork(footer);
  footer.append(element("span", "meta version", `${productName} ${clientVersion}`));
  nav.append(footer);

  renderMeetingPrompt(content, { onAccepted: () => showArea("record") });
  content.append(...Object.values(panels));
  const library = renderLibrary(panels.library, { showArea: () => showArea("library") });
  onShow.library = library.refresh;
  renderRecording(panels.record, { onSaved: () => library.refresh() });
  const workspace = renderWorkspace(panels.workspace);
  onShow.workspace = workspace.refresh;
  renderAccount(panels.account);
  const shellSettings = renderShellSettings(renderSettings(panels.settings));
  onShow.settings = shellSettings.refresh;
  showArea("record");

  const body = element("div", "layout");
  body.append(nav, content);
  root.append(titleBar, body);
  pushShellLabels();
}

document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
document.title = productName;
const route = location.pathname.replace(/\/+$/, "") || "/";
const root = document.getElementById("app");
if (route === "/widget") {
  renderWidget(root);
} else {
  renderMain(root);
}
