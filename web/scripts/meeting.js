// Meeting detection: its settings (enable, what a detected meeting does, the recording mode, automatic stop,
// the meeting applications with the user's own) and the prompt offered when a meeting is detected.
import { element, option } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";

const ACTIONS = [
  ["notify", "Ask me"],
  ["auto_start", "Start recording"],
];

const MODES = [
  ["both", "Microphone and system sound"],
  ["mic", "Microphone"],
  ["system", "System sound"],
];

function field(text, control) {
  const label = element("label", "field");
  label.append(element("span", "field-name", text), control);
  return label;
}

function checkbox(id) {
  const node = element("input");
  node.type = "checkbox";
  node.id = id;
  return node;
}

function chooser(id, choices) {
  const node = element("select");
  node.id = id;
  for (const [value, label] of choices) node.append(option(value, label));
  return node;
}

function button(id, text) {
  const node = element("button", "button", text);
  node.id = id;
  node.type = "button";
  return node;
}

// The banner offering to record a detected meeting; the pending prompt survives a reload of the page.
function renderPrompt(parent) {
  const banner = element("div", "meeting-prompt");
  banner.id = "meeting-prompt";
  banner.hidden = true;
  const text = element("span", "meeting-prompt-text");
  const accept = button("meeting-accept", "Record");
  const dismiss = button("meeting-dismiss", "Dismiss");
  banner.append(text, accept, dismiss);
  parent.append(banner);

  const show = (detection) => {
    banner.hidden = !detection;
    if (detection) text.textContent = `${detection.appName} meeting detected`;
  };
  accept.addEventListener("click", () => invoke("meeting_accept").finally(() => show(null)));
  dismiss.addEventListener("click", () => invoke("meeting_dismiss").finally(() => show(null)));
  listen("meeting://detected", () => invoke("meeting_pending").then(show, () => {}));
  listen("meeting://ended", () => show(null));
  invoke("meeting_pending").then(show, () => {});
}

function renderSettings(parent) {
  const section = element("section", "meeting-settings");
  section.id = "meeting-settings";
  section.append(element("h2", "section-title", "Meeting detection"));

  const enabled = checkbox("meeting-enabled");
  const action = chooser("meeting-action", ACTIONS);
  const mode = chooser("meeting-mode", MODES);
  const autoStop = checkbox("meeting-auto-stop");
  const status = element("p", "meeting-status");
  status.id = "meeting-status";
  section.append(
    field("Detect meetings", enabled),
    field("When a meeting starts", action),
    field("Record", mode),
    field("Stop when the meeting ends", autoStop),
    status,
  );

  const apps = element("ul", "meeting-apps");
  apps.id = "meeting-apps";
  const customName = element("input");
  customName.id = "meeting-custom-name";
  customName.placeholder = "Name";
  const programs = element("select");
  programs.id = "meeting-programs";
  const refresh = button("meeting-programs-refresh", "Refresh");
  const add = button("meeting-custom-add", "Add");
  section.append(element("h3", "section-subtitle", "Meeting applications"), apps,
    field("Add an application", customName), field("Program", programs), refresh, add);
  parent.append(section);

  let overrides = { disabled: [], custom: [] };

  const config = () => ({ enabled: enabled.checked, action: action.value, mode: mode.value, autoStop: autoStop.checked });
  const report = (error) => { status.textContent = describeError(error); };
  const saveConfig = () => invoke("meeting_set_config", { config: config() }).then(() => { status.textContent = ""; }, report);
  const saveApps = () => invoke("meeting_set_apps", { overrides }).then(loadApps, report);

  function loadApps() {
    return Promise.all([invoke("meeting_list_apps"), invoke("settings_get", { key: "meeting.apps" })]).then(([rows, stored]) => {
      overrides = { disabled: stored?.disabled ?? [], custom: stored?.custom ?? [] };
      apps.replaceChildren();
      for (const row of rows) {
        const item = element("li", "meeting-app");
        const box = checkbox(`meeting-app-${row.id}`);
        box.checked = row.enabled;
        item.append(field(row.name, box));
        if (row.builtin) {
          box.addEventListener("change", () => {
            overrides.disabled = overrides.disabled.filter((id) => id !== row.id);
            if (!box.checked) overrides.disabled.push(row.id);
            saveApps();
          });
        } else {
          box.disabled = true;
          const remove = button(`meeting-app-remove-${row.id}`, "Remove");
          remove.addEventListener("click", () => {
            overrides.custom = overrides.custom.filter((app) => app.id !== row.id);
            saveApps();
          });
          item.append(remove);
        }
        apps.append(item);
      }
    }, report);
  }

  function loadPrograms() {
    return invoke("meeting_running_programs").then((rows) => {
      programs.replaceChildren();
      for (const row of rows) programs.append(option(row.name, row.usingMic ? `${row.name} (microphone)` : row.name));
    }, report);
  }

  for (const control of [enabled, action, mode, autoStop]) control.addEventListener("change", saveConfig);
  refresh.addEventListener("click", loadPrograms);
  add.addEventListener("click", () => {
    const process = programs.value;
    const name = customName.value.trim() || process;
    if (!process) return;
    overrides.custom.push({ id: `custom-${process.toLowerCase()}`, name, process });
    customName.value = "";
    saveApps();
  });

  invoke("meeting_get_config").then((stored) => {
    enabled.checked = stored.enabled;
    action.value = stored.action;
    mode.value = stored.mode;
    autoStop.checked = stored.autoStop;
  }, report);
  loadApps();
  loadPrograms();
}

export function renderMeeting(parent) {
  renderPrompt(parent);
  renderSettings(parent);
}
