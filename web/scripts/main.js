// The single-page application: picks the view for the window's route. The main window has no system frame,
// so its view draws the title bar; the floating widget window loads the route "/widget". The main view is a
// left navigation of areas, one shown at a time.
import { renderAccount } from "./account.js";
import { button, element } from "./dom.js";
import { renderLibrary } from "./library.js";
import { renderMeetingPrompt } from "./meeting.js";
import { renderNetwork } from "./network.js";
import { renderRecording } from "./recording.js";
import { renderSettings } from "./settings.js";
import { productName, clientVersion } from "./version.js";
import { renderWidget } from "./widget.js";
import { renderShellSettings, renderTitleBar } from "./window.js";
import { renderWorkspace } from "./workspace.js";

const AREAS = [
  ["record", "Record"],
  ["library", "Library"],
  ["workspace", "Workspace"],
  ["account", "Account"],
  ["settings", "Settings"],
];

function renderMain(root) {
  const titleBar = renderTitleBar();

  const nav = element("nav", "nav");
  const content = element("main", "content");
  const panels = {};
  const tabs = {};
  const onShow = {};  // area -> what brings its lists up to date when it is shown

  function showArea(name) {
    for (const [area] of AREAS) {
      panels[area].hidden = area !== name;
      tabs[area].classList.toggle("current", area === name);
      if (area === name) tabs[area].setAttribute("aria-current", "page");
      else tabs[area].removeAttribute("aria-current");
    }
    document.body.dataset.area = name;
    if (onShow[name]) onShow[name]();
  }

  for (const [name, title] of AREAS) {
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
  renderWorkspace(panels.workspace);
  renderAccount(panels.account);
  renderShellSettings(renderSettings(panels.settings));
  showArea("record");

  const body = element("div", "layout");
  body.append(nav, content);
  root.append(titleBar, body);
}

const route = location.pathname.replace(/\/+$/, "") || "/";
const root = document.getElementById("app");
if (route === "/widget") {
  renderWidget(root);
} else {
  renderMain(root);
}
