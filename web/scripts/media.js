// The ffmpeg settings: which ffmpeg is in use, installing the client's own copy with its progress and a
// cancel, a path of the user's choosing, and removing the own copy.
import { button, element, fileSize, messageSlot, say, sayError, setProgress } from "./dom.js";
import { t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";

const PHASES = ["download", "download_mirror", "verify"];

export function renderMedia(section) {
  const status = element("p", "media-status", t("ffmpeg.looking"));
  status.id = "media-status";
  const origin = element("p", "meta media-origin");
  const progress = element("progress", "media-progress");
  progress.max = 1;
  progress.hidden = true;
  const phase = element("span", "meta media-phase");
  const install = button(t("ffmpeg.install"), "media-install");
  const cancel = button(t("common.cancel"), "media-cancel");
  cancel.hidden = true;
  const remove = button(t("ffmpeg.remove"), "media-remove");
  const notice = messageSlot("media-notice");
  const controls = element("div", "row");
  controls.append(install, cancel, remove, progress, phase);

  const pathForm = element("form", "row media-path");
  const pathInput = element("input", "media-path-input");
  pathInput.placeholder = t("ffmpeg.path_placeholder");
  const browse = button(t("ffmpeg.browse"), "media-path-browse");
  const pathSave = button(t("ffmpeg.use_path"), "media-path-save");
  pathSave.type = "submit";
  const pathClear = button(t("ffmpeg.clear_path"), "media-path-clear");
  pathForm.append(pathInput, browse, pathSave, pathClear);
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
        ? t(`ffmpeg.found.${s.location.source}`, { version: s.location.version, path: s.location.path })
        : t("ffmpeg.none");
      status.dataset.found = s.location ? "true" : "false";
      origin.textContent = s.downloadedFrom ? t("ffmpeg.downloaded_from", { url: s.downloadedFrom }) : "";
      install.hidden = !s.canInstall;
      install.textContent = s.canInstall
        ? t("ffmpeg.install_version", { version: s.installVersion, size: fileSize(s.installSize), license: s.license })
        : t("ffmpeg.install");
      remove.disabled = !(s.location && s.location.source === "managed");
      if (document.activeElement !== pathInput) pathInput.value = s.settingsPath || "";
      showInstalling(s.installing);
      status.dataset.failed = "false";
    } catch (error) {
      status.textContent = t("ffmpeg.status_failed");
      status.dataset.failed = "true";
      sayError(notice, error);
    }
  }

  listen("media://progress", (p) => {
    if (!p || p.taskId !== "ffmpeg-install") return;
    setProgress(progress, p.ratio);
    phase.textContent = t(PHASES.includes(p.phase) ? `ffmpeg.phase.${p.phase}` : "ffmpeg.phase.install");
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
  // The system's own file chooser; what was chosen is put in the field, to be used or not.
  browse.addEventListener("click", async () => {
    say(pathNotice, "");
    const chosen = await perform(browse, pathNotice, () => invoke("plugin:dialog|open", { title: t("ffmpeg.browse_title") }));
    if (chosen && chosen.value) pathInput.value = String(chosen.value);
  });
  pathInput.addEventListener("input", () => say(pathNotice, ""));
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
