// Meeting detection: its settings (enable, what a detected meeting does, the recording mode, automatic stop,
// the meeting applications with the user's own) and the prompt offered when a meeting is detected.
import { button, checkbox, chooser, element, field, messageSlot, option, say } from "./dom.js";
import { appName, t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";

const ACTIONS = ["notify", "auto_start"];
const MODES = ["both", "mic", "system"];

// The banner offering to record a detected meeting; the pending prompt survives a reload of the page.
// `onAccepted()` runs once the user chose to record it.
export function renderMeetingPrompt(container, { onAccepted }) {
  const banner = element("div", "meeting-prompt");
  banner.id = "meeting-prompt";
  banner.hidden = true;
  const text = element("span", "meeting-prompt-text");
  const accept = button(t("meeting.accept"), "primary", "meeting-accept");
  const dismiss = button(t("meeting.dismiss"), "", "meeting-dismiss");
  const problem = messageSlot();
  banner.append(text, accept, dismiss, problem);
  container.append(banner);

  const show = (detection) => {
    banner.hidden = !detection;
    if (detection) text.textContent = t("meeting.detected", { app: appName(detection.appId, detection.appName) });
  };
  for (const [control, command] of [[accept, "meeting_accept"], [dismiss, "meeting_dismiss"]]) {
    control.addEventListener("click", async () => {
      if (!(await perform(control, problem, () => invoke(command)))) return;
      show(null);
      if (control === accept) onAccepted();
    });
  }
  listen("meeting://detected", () => invoke("meeting_pending").then(show, () => {}));
  listen("meeting://ended", () => show(null));
  invoke("meeting_pending").then(show, () => {});
}

export function renderMeetingSettings(section) {
  const enabled = checkbox("meeting-enabled");
  const action = chooser("meeting-action", ACTIONS.map((name) => [name, t(`meeting.action.${name}`)]));
  const mode = chooser("meeting-mode", MODES.map((name) => [name, t(`mode.${name}`)]));
  const autoStop = checkbox("meeting-auto-stop");
  const status = messageSlot("", "meeting-status");
  const choices = element("div", "row field-row");
  choices.append(field(t("meeting.enabled"), enabled), field(t("meeting.action"), action), field(t("meeting.mode"), mode),
    field(t("meeting.auto_stop"), autoStop));
  section.append(choices, status);

  const apps = element("ul", "meeting-apps");
  apps.id = "meeting-apps";
  const customName = element("input");
  customName.id = "meeting-custom-name";
  customName.placeholder = t("meeting.custom_name");
  const programs = element("select");
  programs.id = "meeting-programs";
  const refresh = button(t("meeting.programs_refresh"), "", "meeting-programs-refresh");
  const add = button(t("meeting.add"), "", "meeting-custom-add");
  const appsNotice = messageSlot("", "meeting-apps-notice");
  const adder = element("div", "row field-row");
  adder.append(field(t("meeting.program"), programs), field(t("meeting.custom"), customName), refresh, add);
  section.append(element("h3", "", t("meeting.apps")), apps, element("h3", "", t("meeting.add_title")), adder, appsNotice);

  let overrides = { disabled: [], custom: [] };

  const config = () => ({ enabled: enabled.checked, action: action.value, mode: mode.value, autoStop: autoStop.checked });
  const saveConfig = () => perform(null, status, () => invoke("meeting_set_config", { config: config() }));
  const saveApps = async () => {
    if (await perform(null, appsNotice, () => invoke("meeting_set_apps", { overrides }))) loadApps();
  };

  function appItem(row) {
    const item = element("li", "meeting-app");
    const box = checkbox(`meeting-app-${row.id}`);
    box.checked = row.enabled;
    item.append(field(row.builtin ? appName(row.id, row.name) : row.name, box));
    if (row.builtin) {
      box.addEventListener("change", () => {
        overrides.disabled = overrides.disabled.filter((id) => id !== row.id);
        if (!box.checked) overrides.disabled.push(row.id);
        saveApps();
      });
    } else {
      box.disabled = true;
      const remove = button(t("common.remove"), "small", `meeting-app-remove-${row.id}`);
      remove.addEventListener("click", () => {
        overrides.custom = overrides.custom.filter((app) => app.id !== row.id);
        saveApps();
      });
      item.append(remove);
    }
    return item;
  }

  async function loadApps() {
    const done = await perform(null, appsNotice,
      () => Promise.all([invoke("meeting_list_apps"), invoke("settings_get", { key: "meeting.apps" })]));
    if (!done) return;
    const [rows, stored] = done.value;
    overrides = { disabled: stored?.disabled ?? [], custom: stored?.custom ?? [] };
    apps.replaceChildren(...rows.map(appItem));
  }

  async function loadPrograms() {
    const done = await perform(refresh, appsNotice, () => invoke("meeting_running_programs"));
    if (!done) return;
    // By name, as people look for them; nothing chosen until the user chooses.
    const key = (row) => row.name.toLowerCase();
    const rows = [...done.value].sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
    programs.replaceChildren(option("", t("meeting.choose_program")),
      ...rows.map((row) => option(row.name, row.usingMic ? t("meeting.program_mic", { name: row.name }) : row.name)));
    programs.value = "";
  }

  for (const control of [enabled, action, mode, autoStop]) control.addEventListener("change", saveConfig);
  refresh.addEventListener("click", loadPrograms);
  for (const control of [programs, customName]) control.addEventListener("input", () => say(appsNotice, ""));
  add.addEventListener("click", () => {
    const process = programs.value;
    const name = customName.value.trim() || process;
    if (!process) {
      say(appsNotice, t("meeting.choose_first"));
      return;
    }
    overrides.custom.push({ id: `custom-${process.toLowerCase()}`, name, process });
    customName.value = "";
    programs.value = "";
    saveApps();
  });

  perform(null, status, () => invoke("meeting_get_config")).then((done) => {
    if (!done) return;
    enabled.checked = done.value.enabled;
    action.value = done.value.action;
    mode.value = done.value.mode;
    autoStop.checked = done.value.autoStop;
  });
  loadApps();
  loadPrograms();
}
