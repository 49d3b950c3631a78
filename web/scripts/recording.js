// The recording screen: mode and devices, start, pause, resume and stop, a level meter per source fed by the
// recording events, and the recordings list. A recording started elsewhere (tray, shortcut, meeting
// detection) shows up here through the same events.
import { element, option } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";
import { recordingActions, recoveryPrompt } from "./library.js";

const MODES = [
  ["both", "Microphone and system sound"],
  ["mic", "Microphone"],
  ["system", "System sound"],
];

const STATE_TEXT = {
  idle: "Ready to record",
  starting: "Starting…",
  recording: "Recording",
  paused: "Paused",
  stopping: "Saving…",
};

const NO_PROCESSING = { echoCancel: false, noiseSuppression: null, autoGain: false, highPass: false };

const SOURCE_NAME = { mic: "Microphone", system: "System sound" };

const SOURCE_TEXT = {
  source_silent: "is silent",
  source_failed: "failed",
  source_recovered: "is back",
  source_lost: "was lost",
};

function labelled(text, control) {
  const label = element("label", "field");
  label.append(element("span", "field-name", text), control);
  return label;
}

function select(id) {
  const node = element("select");
  node.id = id;
  return node;
}

function button(id, text) {
  const node = element("button", "button", text);
  node.id = id;
  node.type = "button";
  return node;
}

function levelMeter(source) {
  const meter = element("meter", "level");
  meter.id = `level-${source}`;
  Object.assign(meter, { min: 0, max: 1, low: 0.5, high: 0.85, optimum: 0.3, value: 0 });
  return labelled(SOURCE_NAME[source], meter);
}

function formatDuration(ms) {
  const seconds = Math.floor(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}

function recordingItem(recording, handlers) {
  const item = element("li", "recording-item");
  item.dataset.id = recording.id;
  item.dataset.status = recording.status;
  item.dataset.file = (recording.mixedPath || "").split(/[\\/]/).pop();
  const title = element("span", "recording-title", recording.title || recording.id);
  item.append(
    title,
    element("span", "recording-meta", `${recording.status} · ${formatDuration(recording.durationMs)}`),
  );
  item.append(recordingActions(recording, title, handlers));
  return item;
}

export function renderRecording(container) {
  const view = element("section", "recorder");
  view.dataset.state = "idle";

  const mode = select("record-mode");
  for (const [value, text] of MODES) mode.append(option(value, text));
  const mic = select("record-mic");
  const output = select("record-output");
  const cleanUp = element("input");
  cleanUp.id = "record-processing";
  cleanUp.type = "checkbox";
  cleanUp.checked = true;
  const cleanUpField = element("label", "check");
  cleanUpField.append(cleanUp, element("span", "", "Clean up the microphone (echo, noise, level)"));

  const start = button("record-start", "Start");
  const pause = button("record-pause", "Pause");
  const resume = button("record-resume", "Resume");
  const stop = button("record-stop", "Stop");
  const importFile = button("record-import", "Import a file…");
  const controls = element("div", "controls");
  controls.append(start, pause, resume, stop, importFile);

  const status = element("p", "status");
  status.id = "record-status";
  const notice = element("p", "notice");
  notice.id = "record-notice";
  notice.setAttribute("role", "alert");

  const levels = element("div", "levels");
  levels.append(levelMeter("mic"), levelMeter("system"));

  const list = element("ul", "recordings");
  list.id = "recordings";

  const settings = element("div", "settings");
  settings.append(labelled("Record", mode), labelled("Microphone", mic), labelled("Speaker", output));
  // The library's actions report failures where the recorder does, and refresh the list after a change.
  const handlers = {
    onChanged: () => refreshList(),
    onError: (text) => { notice.textContent = text; },
  };
  const recovery = recoveryPrompt(handlers);
  view.append(settings, cleanUpField, controls, status, levels, notice, recovery.element,
    element("h2", "section-title", "Recordings"), list);
  container.append(view);

  let current = null;  // the id of the recording under way
  let busy = false;    // a command of this screen is in flight
  const known = new Map();  // recordings shown, by id, newest first

  function show(state) {
    view.dataset.state = state;
    status.textContent = STATE_TEXT[state] || state;
    const idle = state === "idle";
    start.disabled = busy || !idle;
    pause.disabled = busy || state !== "recording";
    resume.disabled = busy || state !== "paused";
    stop.disabled = busy || !(state === "recording" || state === "paused");
    importFile.disabled = busy;
    mode.disabled = !idle;
    cleanUp.disabled = !idle || mode.value === "system";
    mic.disabled = !idle || mode.value === "system";
    output.disabled = !idle || mode.value === "mic";
    if (idle || state === "stopping") {
      for (const meter of levels.querySelectorAll("meter")) meter.value = 0;
    }
  }

  function fillDevices(devices) {
    for (const [node, kind, label] of [[mic, "input", "Default microphone"], [output, "output", "Default speaker"]]) {
      const chosen = node.value;
      node.replaceChildren(option("", label));
      for (const device of devices.filter((d) => d.kind === kind)) {
        node.append(option(device.id, device.isDefault ? `${device.name} (default)` : device.name));
      }
      node.value = [...node.options].some((o) => o.value === chosen) ? chosen : "";
    }
  }

  function showList() {
    list.replaceChildren(...[...known.values()].map((recording) => recordingItem(recording, handlers)));
  }

  async function refreshList() {
    try {
      const recordings = await invoke("recordings_list");
      known.clear();
      for (const recording of recordings) known.set(recording.id, recording);
    } catch {
      // Without the library the list keeps what this screen saw.
    }
    showList();
  }

  // `failed` runs when the command is refused, before the controls are shown again.
  async function run(command, args, after, failed) {
    busy = true;
    notice.textContent = "";
    show(view.dataset.state);
    try {
      const answer = await invoke(command, args);
      if (after) after(answer);
    } catch (error) {
      notice.textContent = describeError(error);
      if (failed) failed();
    } finally {
      busy = false;
      show(view.dataset.state);
    }
  }

  start.addEventListener("click", () => {
    const args = { mode: mode.value };
    if (mode.value !== "system" && mic.value) args.micDeviceId = mic.value;
    if (mode.value !== "mic" && output.value) args.outputDeviceId = output.value;
    // Unchecked: no voice processing at all; checked: the client's defaults.
    if (!cleanUp.checked) args.processing = { mic: NO_PROCESSING, system: NO_PROCESSING, echoDelayHintMs: 0 };
    // A start that failed leaves no recording, whatever state events it sent on the way.
    run("recording_start", { args }, (id) => { current = id; }, () => {
      current = null;
      view.dataset.state = "idle";
    });
  });
  pause.addEventListener("click", () => run("recording_pause", { id: current }));
  resume.addEventListener("click", () => run("recording_resume", { id: current }));
  stop.addEventListener("click", () => run("recording_stop", { id: current }, (recording) => {
    current = null;
    const older = [...known].filter(([id]) => id !== recording.id);
    known.clear();
    known.set(recording.id, recording);
    for (const [id, value] of older) known.set(id, value);
    showList();
    refreshList();
  }));
  importFile.addEventListener("click", async () => {
    let path = null;
    try {
      path = await invoke("plugin:dialog|open", { title: "Import an audio or video file" });
    } catch (error) {
      notice.textContent = describeError(error);
    }
    if (!path) return;
    run("media_import_file", { path }, (recording) => {
      known.delete(recording.id);
      const older = [...known];
      known.clear();
      known.set(recording.id, recording);
      for (const [id, value] of older) known.set(id, value);
      showList();
    });
  });
  mode.addEventListener("change", () => show(view.dataset.state));

  listen("recording://state", (event) => {
    if (event.state === "starting" || current === null) current = event.sessionId;
    if (event.sessionId !== current) return;
    show(event.state);
  });
  listen("recording://level", (event) => {
    if (event.sessionId !== current) return;
    const meter = document.getElementById(`level-${event.source}`);
    if (meter) meter.value = Math.min(1, event.peak ?? 0);
  });
  listen("recording://source", (event) => {
    if (event.sessionId !== current) return;
    const text = `${SOURCE_NAME[event.source]} ${SOURCE_TEXT[event.type] || event.type}`;
    notice.textContent = event.message ? `${text}: ${event.message}` : text;
  });
  listen("audio://devices-changed", (devices) => fillDevices(devices));
  // A background job changed a recording (its MP3 for upload is ready).
  listen("recordings://updated", () => refreshList());

  show("idle");
  invoke("audio_list_devices").then(fillDevices, () => fillDevices([]));
  refreshList();
  recovery.refresh();
}
