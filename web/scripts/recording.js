// The Record area: mode and devices, start, pause, resume and stop, the elapsed time, and a level meter per
// source fed by the recording events. A recording started elsewhere (tray, shortcut, meeting detection)
// shows up here through the same events.
import { button, checkbox, chooser, element, field, formatDuration, messageSlot, option, say } from "./dom.js";
import { describeError, invoke, listen } from "./ipc.js";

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

function levelMeter(source) {
  const meter = element("meter", "level");
  meter.id = `level-${source}`;
  Object.assign(meter, { min: 0, max: 1, low: 0.5, high: 0.85, optimum: 0.3, value: 0 });
  return field(SOURCE_NAME[source], meter);
}

// The time recorded so far: runs while recording, holds while paused.
function stopwatch(display) {
  let banked = 0;
  let since = null;
  let timer = null;
  const shown = () => { display.textContent = formatDuration(banked + (since === null ? 0 : performance.now() - since)); };
  return {
    run() {
      if (since !== null) return;
      since = performance.now();
      timer = setInterval(shown, 250);
    },
    hold() {
      if (since !== null) banked += performance.now() - since;
      since = null;
      clearInterval(timer);
      shown();
    },
    reset() {
      this.hold();
      banked = 0;
      shown();
    },
  };
}

// `onSaved(recording)` runs with the recording a stop has finished.
export function renderRecording(container, { onSaved }) {
  const view = element("section", "recorder");
  view.dataset.state = "idle";

  const mode = chooser("record-mode", MODES);
  const mic = element("select");
  mic.id = "record-mic";
  const output = element("select");
  output.id = "record-output";
  const cleanUp = checkbox("record-processing");
  cleanUp.checked = true;
  const cleanUpField = field("Clean up the microphone (echo, noise, level)", cleanUp);

  const start = button("Start", "primary", "record-start");
  const pause = button("Pause", "", "record-pause");
  const resume = button("Resume", "", "record-resume");
  const stop = button("Stop", "", "record-stop");
  const controls = element("div", "row");
  controls.append(start, pause, resume, stop);

  const status = element("p", "record-status");
  status.id = "record-status";
  const elapsed = element("p", "record-elapsed", "0:00");
  elapsed.id = "record-elapsed";
  const clock = stopwatch(elapsed);
  const notice = messageSlot("", "record-notice");

  const levels = element("div", "row levels");
  levels.append(levelMeter("mic"), levelMeter("system"));

  const settings = element("div", "row");
  settings.append(field("Record", mode), field("Microphone", mic), field("Speaker", output));
  const face = element("div", "record-face");
  face.append(status, elapsed);
  view.append(face, levels, controls, notice, settings, cleanUpField);
  container.append(view);

  let current = null;  // the id of the recording under way
  let busy = false;    // a command of this screen is in flight
  let timed = null;    // the recording whose time the clock shows

  function show(state) {
    view.dataset.state = state;
    status.textContent = STATE_TEXT[state] || state;
    const idle = state === "idle";
    start.disabled = busy || !idle;
    pause.disabled = busy || state !== "recording";
    resume.disabled = busy || state !== "paused";
    stop.disabled = busy || !(state === "recording" || state === "paused");
    mode.disabled = !idle;
    cleanUp.disabled = !idle || mode.value === "system";
    mic.disabled = !idle || mode.value === "system";
    output.disabled = !idle || mode.value === "mic";
    if (state === "recording") clock.run();
    else clock.hold();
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

  // `failed` runs when the command is refused, before the controls are shown again.
  async function run(command, args, after, failed) {
    busy = true;
    say(notice, "");
    show(view.dataset.state);
    try {
      const answer = await invoke(command, args);
      if (after) after(answer);
    } catch (error) {
      say(notice, describeError(error));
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
    onSaved(recording);
  }));
  mode.addEventListener("change", () => show(view.dataset.state));

  listen("recording://state", (event) => {
    if (event.state === "starting" || current === null) current = event.sessionId;
    if (event.sessionId !== current) return;
    if (event.sessionId !== timed) {
      timed = event.sessionId;
      clock.reset();
    }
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
    say(notice, event.message ? `${text}: ${event.message}` : text);
  });
  // A start from the tray, a shortcut or a detected meeting that failed.
  listen("recording://error", (error) => say(notice, describeError(error)));
  listen("audio://devices-changed", (devices) => fillDevices(devices));

  show("idle");
  invoke("audio_list_devices").then(fillDevices, (error) => {
    fillDevices([]);
    say(notice, describeError(error));
  });
}
