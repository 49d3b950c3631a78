// The Settings area: meeting detection, the two global shortcuts, ffmpeg, the self-update (check, install
// with its progress; restarting after an install is left to the user, through app_restart), and the window
// and widget settings.
import { button, element, messageSlot, say, setProgress } from "./dom.js";
import { errorParts, t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";
import { acceleratorOf, shownAccelerator, storedAccelerator } from "./keys.js";
import { renderMedia } from "./media.js";
import { renderMeetingSettings } from "./meeting.js";

const ACTIONS = ["toggleRecording", "togglePause"];

// A refused accelerator in the page's words; the shell's own text where it says more (parser, system).
function shortcutProblem(error) {
  const key = `shortcut.error.${error.code}`;
  const text = t(key);
  const detail = error.code === "invalid" || error.code === "register_failed" ? error.message : "";
  return text === key ? errorParts(error) : { text, detail };
}

function renderShortcuts(section) {
  const inputs = {};
  const errors = {};
  section.append(element("p", "hint", t("shortcut.hint")));
  for (const key of ACTIONS) {
    const row = element("label", "row settings-row");
    const input = element("input", "shortcut-input");
    input.type = "text";
    input.name = key;
    input.placeholder = t("shortcut.placeholder");
    // Pressing the keys writes them. The field is read-only, so that nothing is typed into it: an input method
    // would compose text into an editable field whatever its key handler does. Backspace or Delete empties it.
    input.readOnly = true;
    input.addEventListener("keydown", (event) => {
      const accelerator = acceleratorOf(event);
      if (accelerator) input.value = accelerator;
      else if (event.key === "Backspace" || event.key === "Delete") input.value = "";
      else return;
      event.preventDefault();
      say(errors[key], "");
    });
    input.addEventListener("input", () => say(errors[key], ""));
    inputs[key] = input;
    errors[key] = messageSlot("settings-error");
    row.append(element("span", "field-name settings-label", t(`shortcut.${key}`)), input, errors[key]);
    section.append(row);
  }
  const save = button(t("shortcut.save"), "primary shortcut-save");
  const status = messageSlot("settings-status");
  section.append(save, status);

  perform(null, status, () => invoke("shortcuts_get")).then((done) => {
    if (done) for (const key of ACTIONS) inputs[key].value = shownAccelerator(done.value[key]);
  });

  save.addEventListener("click", async () => {
    for (const key of ACTIONS) say(errors[key], "");
    const config = {};
    for (const key of ACTIONS) config[key] = storedAccelerator(inputs[key].value.trim());
    const done = await perform(save, status, () => invoke("shortcuts_set", { config }));
    if (!done) return;
    for (const error of done.value) {
      const { text, detail } = shortcutProblem(error);
      say(errors[error.action], text, "error", detail);
    }
    say(status, done.value.length === 0 ? t("shortcut.saved") : "", "info");
  });
}

function renderUpdate(section) {
  const version = element("p", "update-version");
  const check = button(t("update.check"), "update-check");
  const install = button(t("update.install"), "primary update-install");
  const progress = element("progress", "update-progress");
  const status = messageSlot("update-status");
  install.hidden = true;
  progress.hidden = true;
  const controls = element("div", "row");
  controls.append(check, install, progress);
  section.append(version, controls, status);

  perform(null, status, () => invoke("updater_status")).then((done) => {
    if (!done) return;
    version.textContent = t("update.current", { version: done.value.currentVersion });
    // Without an update source a check can only fail: say so instead of offering it.
    check.disabled = !done.value.configured;
    check.title = done.value.configured ? "" : t("update.not_set_up");
    if (!done.value.configured) say(status, t("update.not_set_up"), "info");
  });

  check.addEventListener("click", async () => {
    install.hidden = true;
    say(status, t("update.checking"), "info");
    const done = await perform(check, status, () => invoke("updater_check"));
    if (!done) return;
    const info = done.value;
    install.hidden = !info;
    say(status, info
      ? [t("update.available", { version: info.version }), info.date ? `(${info.date})` : "", info.notes || ""]
        .filter(Boolean).join(" ")
      : t("update.latest"), "info");
  });

  listen("updater://progress", ({ done, total }) => {
    setProgress(progress, total ? done / total : null);
    say(status, t("update.downloading", { kib: Math.round(done / 1024) }), "info");
  });
  listen("updater://ready", () => {
    progress.hidden = true;
    say(status, t("update.ready"), "info");
    const restart = button(t("update.restart"), "small update-restart");
    const problem = messageSlot();
    restart.addEventListener("click", () => perform(restart, problem, () => invoke("app_restart")));
    status.append(" ", restart, problem);
  });

  install.addEventListener("click", async () => {
    check.disabled = true;
    const done = await perform(install, status, () => invoke("updater_install"));
    check.disabled = false;
    if (done) install.hidden = true;
    else progress.hidden = true;
  });
}

// One titled part of the area.
function part(container, id, title) {
  const section = element("section", "settings-part");
  section.id = id;
  section.append(element("h2", "", title));
  container.append(section);
  return section;
}

// Answers the part where the window and widget settings go.
export function renderSettings(container) {
  renderMeetingSettings(part(container, "meeting-settings", t("settings.meeting")));
  renderShortcuts(part(container, "settings-shortcuts", t("settings.shortcuts")));
  renderMedia(part(container, "media-settings", t("settings.ffmpeg")));
  renderUpdate(part(container, "settings-update", t("settings.updates")));
  return part(container, "shell-settings", t("settings.window"));
}
