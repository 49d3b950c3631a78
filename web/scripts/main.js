// The single-page application: picks the view for the window's route. The main window has no system frame,
// so its view draws the title bar; the floating widget window loads the route "/widget".
import { renderAccount } from "./account.js";
import { element } from "./dom.js";
import { renderMedia } from "./media.js";
import { renderMeeting } from "./meeting.js";
import { renderRecording } from "./recording.js";
import { renderSettings } from "./settings-update.js";
import { productName, clientVersion } from "./version.js";
import { renderWidget } from "./widget.js";
import { renderShellSettings, renderTitleBar } from "./window.js";
import { renderWorkspace } from "./workspace.js";

function renderMain(root) {
  const titleBar = renderTitleBar();

  const content = element("main", "content");
  content.append(element("h1", "product", productName), element("p", "version", `Version ${clientVersion}`));
  renderAccount(content);
  renderRecording(content);
  renderWorkspace(content);
  renderMedia(content);
  renderMeeting(content);
  renderSettings(content);
  renderShellSettings(content);
  root.append(titleBar, content);
}

const route = location.pathname.replace(/\/+$/, "") || "/";
const root = document.getElementById("app");
if (route === "/widget") {
  renderWidget(root);
} else {
  renderMain(root);
}
