// The ffmpeg settings: which ffmpeg is in use, installing the client's own copy with its progress and a
// cancel, a path of the user's choosing, and removing the own copy.
import { button, element, megabytes, messageSlot, setProgress } from "./dom.js";
import { describeError, invoke, listen, perform } from "./ipc.js";

const SOURCES = { settings: "your chosen path", managed: "the client's own copy", system: "the system" };

const PHASES = { download: "Downloading…", download_mirror: "Downloading from the mirror…", verify: "Checking the download…" };

export function renderMedia(section) {
  const status = element("p", "media-status", "Looking for ffmpeg…");
  status.id = "media-status";
  const origin = element("p", "meta media-origin");
  const progress = element("progress", "media-progress");
  progress.max = 1;
  progress.hidden = true;
  const phase = element("span", "meta media-phase");
  const install = button("Install", "media-install");
  const cancel = button("Cancel", "media-cancel");
  cancel.hidden = true;
  const remove = button("Remove the client's copy", "media-remove");
  const notice = messageSlot("media-notice");
  const controls = element("div", "row");
  controls.append(install, cancel, remove, progress, phase);

  const pathForm = element("form", "row media-path");
  const pathInput = element("input", "media-path-input");
  pathInput.placeholder = "Path of an ffmpeg program";
  const pathSave = button("Use this ffmpeg", "media-path-save");
  pathSave.type = "submit";
  const pathClear = button("Clear", "media-path-clear");
  pathForm.append(pathInput, pathSave, pathClear);
  const pathNotice = messageSlot("media-path-notice");
  section.append(status, origin, controls, notice, pathForm, pathNotice);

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
      status.dataset.found = s.location ? "true" : "false";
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
    setProgress(progress, p.ratio);
    phase.textContent = PHASES[p.phase] || "Installing…";
  });

  install.addEventListener("click", async () => {
    showInstalling(true);
    setProgress(progress, null);
    await perform(null, notice, () => invoke("media_ffmpeg_install"));
    showInstalling(false);
    refresh();
  });
  cancel.addEventListener("click", () => invoke("media_ffmpeg_cancel").catch(() => {}));
  remove.addEventListener("click", async () => {
    await perform(remove, notice, () => invoke("media_ffmpeg_remove"));
    refresh();
  });
  pathForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    await perform(pathSave, pathNotice, () => invoke("media_ffmpeg_set_path", { path: pathInput.value }));
    refresh();
  });
  pathClear.addEventListener("click", async () => {
    if (await perform(pathClear, pathNotice, () => invoke("media_ffmpeg_set_path", { path: null }))) pathInput.value = "";
    refresh();
  });

  refresh();
}
