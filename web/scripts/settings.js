// The Settings area: meeting detection, the two global shortcuts, ffmpeg, the self-update (check, install
// with its progress; restarting after an install is left to the user, through app_restart), and the window
// and widget settings.
import { button, element, messageSlot, say, setProgress } from "./dom.js";
import { invoke, listen, perform } from "./ipc.js";
import { renderMedia } from "./media.js";
import { renderMeetingSettings } from "./meeting.js";

const ACTIONS = [
  ["toggleRecording", "Start or stop recording"],
  ["togglePause", "Pause or resume"],
];

function renderShortcuts(section) {
  const inputs = {};
  const errors = {};
  for (const [key, label] of ACTIONS) {
    const row = element("label", "row settings-row");
    const input = element("input", "shortcut-input");
    input.type = "text";
    input.name = key;
    input.placeholder = "e.g. Ctrl+Shift+R";
    inputs[key] = input;
    errors[key] = messageSlot("settings-error");
    row.append(element("span", "field-name settings-label", label), input, errors[key]);
    section.append(row);
  }
  const save = button("Save shortcuts", "primary shortcut-save");
  const status = messageSlot("settings-status");
  section.append(save, status);

  perform(null, status, () => invoke("shortcuts_get")).then((done) => {
    if (done) for (const [key] of ACTIONS) inputs[key].value = done.value[key];
  });

  save.addEventListener("click", async () => {
    for (const [key] of ACTIONS) say(errors[key], "");
    const config = {};
    for (const [key] of ACTIONS) config[key] = inputs[key].value.trim();
    const done = await perform(save, status, () => invoke("shortcuts_set", { config }));
    if (!done) return;
    for (const error of done.value) say(errors[error.action], error.message);
    say(status, done.value.length === 0 ? "Shortcuts saved." : "", "info");
  });
}

function renderUpdate(section) {
  const version = element("p", "update-version");
  const check = button("Check for updates", "update-check");
  const install = button("Install update", "primary update-install");
  const progress = element("progress", "update-progress");
  const status = messageSlot("update-status");
  install.hidden = true;
  progress.hidden = true;
  const controls = element("div", "row");
  controls.append(check, install, progress);
  section.append(version, controls, status);

  perform(null, status, () => invoke("updater_status")).then((done) => {
    if (!done) return;
    version.textContent = `Current version ${done.value.currentVersion}`;
    if (!done.value.configured) version.textContent += " · updates are not set up for this build";
  });

  check.addEventListener("click", async () => {
    say(status, "Checking…", "info");
    install.hidden = true;
    const done = await perform(check, status, () => invoke("updater_check"));
    if (!done) return;
    const info = done.value;
    install.hidden = !info;
    say(status, info
      ? `Version ${info.version} is available${info.date ? ` (${info.date})` : ""}.${info.notes ? ` ${info.notes}` : ""}`
      : "You have the latest version.", "info");
  });

  listen("updater://progress", ({ done, total }) => {
    setProgress(progress, total ? done / total : null);
    say(status, `Downloading… ${Math.round(done / 1024)} KiB`, "info");
  });
  listen("updater://ready", () => {
    progress.hidden = true;
    say(status, "The update is installed. Restart the client to use it.", "info");
    const restart = button("Restart now", "small update-restart");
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
  renderMeetingSettings(part(container, "meeting-settings", "Meeting detection"));
  renderShortcuts(part(container, "settings-shortcuts", "Global shortcuts"));
  renderMedia(part(container, "media-settings", "ffmpeg"));
  renderUpdate(part(container, "settings-update", "Updates"));
  return part(container, "shell-settings", "Window and widget");
}
