// Settings: the two global shortcuts, and the self-update (check, install with its progress). Restarting
// after an install is left to the user, through app_restart.
import { element } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";

const ACTIONS = [
  ["toggleRecording", "Start or stop recording"],
  ["togglePause", "Pause or resume"],
];

function renderShortcuts(section) {
  section.append(element("h2", "settings-title", "Global shortcuts"));
  const inputs = {};
  const errors = {};
  for (const [key, label] of ACTIONS) {
    const row = element("label", "settings-row");
    const input = element("input", "shortcut-input");
    input.type = "text";
    input.name = key;
    inputs[key] = input;
    errors[key] = element("span", "settings-error");
    row.append(element("span", "settings-label", label), input, errors[key]);
    section.append(row);
  }
  const save = element("button", "shortcut-save", "Save shortcuts");
  const status = element("p", "settings-status");
  section.append(save, status);

  invoke("shortcuts_get").then(
    (config) => {
      for (const [key] of ACTIONS) inputs[key].value = config[key];
    },
    (error) => (status.textContent = describeError(error)),
  );

  save.addEventListener("click", async () => {
    for (const [key] of ACTIONS) errors[key].textContent = "";
    status.textContent = "";
    const config = {};
    for (const [key] of ACTIONS) config[key] = inputs[key].value.trim();
    try {
      const rejected = await invoke("shortcuts_set", { config });
      for (const error of rejected) errors[error.action].textContent = error.message;
      status.textContent = rejected.length === 0 ? "Shortcuts saved." : "";
    } catch (error) {
      status.textContent = describeError(error);
    }
  });
}

function renderUpdate(section) {
  section.append(element("h2", "settings-title", "Updates"));
  const version = element("p", "update-version");
  const check = element("button", "update-check", "Check for updates");
  const install = element("button", "update-install", "Install update");
  const progress = element("progress", "update-progress");
  const status = element("p", "update-status");
  install.hidden = true;
  progress.hidden = true;
  section.append(version, check, install, progress, status);

  invoke("updater_status").then(
    (s) => {
      version.textContent = `Current version ${s.currentVersion}`;
      check.disabled = !s.configured;
      if (!s.configured) status.textContent = "Updates are not configured for this build.";
    },
    (error) => (status.textContent = describeError(error)),
  );

  check.addEventListener("click", async () => {
    check.disabled = true;
    status.textContent = "Checking…";
    try {
      const info = await invoke("updater_check");
      install.hidden = !info;
      status.textContent = info
        ? `Version ${info.version} is available${info.date ? ` (${info.date})` : ""}.${info.notes ? ` ${info.notes}` : ""}`
        : "You have the latest version.";
    } catch (error) {
      status.textContent = describeError(error);
    } finally {
      check.disabled = false;
    }
  });

  listen("updater://progress", ({ done, total }) => {
    progress.hidden = false;
    if (total) {
      progress.max = total;
      progress.value = done;
    } else {
      progress.removeAttribute("value");
    }
    status.textContent = `Downloading… ${Math.round(done / 1024)} KiB`;
  });
  listen("updater://ready", () => {
    progress.hidden = true;
    status.textContent = "The update is installed. Restart the client to use it.";
    const restart = element("button", "update-restart", "Restart now");
    restart.addEventListener("click", () => invoke("app_restart"));
    status.append(" ", restart);
  });

  install.addEventListener("click", async () => {
    install.disabled = true;
    check.disabled = true;
    try {
      await invoke("updater_install");
      install.hidden = true;
    } catch (error) {
      progress.hidden = true;
      status.textContent = describeError(error);
      install.hidden = error && error.code !== "updater.recording_in_progress";
    } finally {
      install.disabled = false;
      check.disabled = false;
    }
  });
}

export function renderSettings(container) {
  const section = element("section", "settings");
  const shortcuts = element("div", "settings-shortcuts");
  const update = element("div", "settings-update");
  renderShortcuts(shortcuts);
  renderUpdate(update);
  section.append(shortcuts, update);
  container.append(section);
}
