// The ffmpeg part of the settings: which ffmpeg is in use, installing the client's own copy with its
// progress and a cancel, a path of the user's choosing, and removing the own copy.
import { element } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";

const SOURCES = { settings: "your chosen path", managed: "the client's own copy", system: "the system" };

function button(className, text) {
  const node = element("button", `button small ${className}`, text);
  node.type = "button";
  return node;
}

function megabytes(bytes) {
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function renderMedia(parent) {
  const section = element("section", "media-settings");
  section.append(element("h2", "section-title", "ffmpeg"));
  const status = element("p", "media-status", "Looking for ffmpeg…");
  const origin = element("p", "media-origin");
  const progress = element("progress", "media-progress");
  progress.max = 1;
  progress.hidden = true;
  const phase = element("span", "media-phase");
  const install = button("media-install", "Install");
  const cancel = button("media-cancel", "Cancel");
  cancel.hidden = true;
  const remove = button("media-remove", "Remove the client's copy");
  const pathForm = element("form", "media-path");
  const pathInput = element("input", "media-path-input");
  pathInput.placeholder = "Path of an ffmpeg program";
  const pathSave = button("media-path-save", "Use this ffmpeg");
  pathSave.type = "submit";
  const pathClear = button("media-path-clear", "Clear");
  pathForm.append(pathInput, pathSave, pathClear);
  const notice = element("p", "notice media-notice");
  const controls = element("div", "controls");
  controls.append(install, cancel, remove, progress, phase);
  section.append(status, origin, controls, pathForm, notice);
  parent.append(section);

  function showInstalling(on) {
    install.disabled = on;
    cancel.hidden = !on;
    progress.hidden = !on;
    if (!on) phase.textContent = "";
  }

  async function refresh() {
    try {
      const s = await invoke("media_ffmpeg_status");
      status.textContent = s.location
        ? `ffmpeg ${s.location.version} from ${SOURCES[s.location.source] || s.location.source}: ${s.location.path}`
        : "No ffmpeg found.";
      origin.textContent = s.downloadedFrom ? `Downloaded from ${s.downloadedFrom}` : "";
      install.hidden = !s.canInstall;
      install.textContent = s.canInstall
        ? `Install ffmpeg ${s.installVersion} (${megabytes(s.installSize)}, ${s.license})`
        : "Install";
      remove.disabled = !(s.location && s.location.source === "managed");
      if (document.activeElement !== pathInput) pathInput.value = s.settingsPath || "";
      showInstalling(s.installing);
    } catch (error) {
      status.textContent = `ffmpeg status unavailable: ${describeError(error)}`;
    }
  }

  listen("media://progress", (p) => {
    if (!p || p.taskId !== "ffmpeg-install") return;
    progress.hidden = false;
    if (p.ratio === null) progress.removeAttribute("value");
    else progress.value = p.ratio;
    phase.textContent = p.phase === "verify" ? "Checking…" : p.phase === "download_mirror" ? "Downloading (mirror)…" : "Downloading…";
  });

  install.addEventListener("click", async () => {
    notice.textContent = "";
    showInstalling(true);
    try {
      await invoke("media_ffmpeg_install");
    } catch (error) {
      notice.textContent = describeError(error);
    }
    showInstalling(false);
    refresh();
  });
  cancel.addEventListener("click", () => invoke("media_ffmpeg_cancel").catch(() => {}));
  remove.addEventListener("click", async () => {
    notice.textContent = "";
    try {
      await invoke("media_ffmpeg_remove");
    } catch (error) {
      notice.textContent = describeError(error);
    }
    refresh();
  });
  pathForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    notice.textContent = "";
    try {
      await invoke("media_ffmpeg_set_path", { path: pathInput.value });
    } catch (error) {
      notice.textContent = describeError(error);
    }
    refresh();
  });
  pathClear.addEventListener("click", async () => {
    notice.textContent = "";
    try {
      await invoke("media_ffmpeg_set_path", { path: null });
      pathInput.value = "";
    } catch (error) {
      notice.textContent = describeError(error);
    }
    refresh();
  });

  refresh();
}
