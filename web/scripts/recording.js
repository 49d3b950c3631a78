// The Record area: mode and devices, start, pause, resume and stop, the elapsed time, and a level meter per
// source fed by the recording events. A recording started elsewhere (tray, shortcut, meeting detection)
// shows up here through the same events.
import { button, checkbox, chooser, element, field, formatDuration, messageSlot, option, say, sayError } from "./dom.js";
import { t } from "./i18n.js";
import { invoke, listen } from "./ipc.js";

const MODES = ["both", "mic", "system"];
const STATES = ["idle", "starting", "recording", "paused", "stopping"];
const SOURCE_EVENTS = ["source_silent", "source_failed", "source_recovered", "source_lost"];

const NO_PROCESSING = { echoCancel: false, noiseSuppression: null, autoGain: false, highPass: false };

// A source's level: a bar drawn by the page (so it follows the palette) and the source's last warning.
function levelMeter(source) {
  const box = element("div", "level-box");
  box.id = `level-box-${source}`;
  const name = element("span", "field-name", t(`source.${source}`));
  const track = element("div", "level-track");
  const fill = element("div", "level-fill");
  track.append(fill);
  const warning = element("span", "level-warning");
  warning.id = `level-warning-${source}`;
  box.append(name, track, warning);
  let value = 0;
  return {
    element: box,
    get value() { return value; },
    set value(v) {
      value = Math.min(1, Math.max(0, Number(v) || 0));
      fill.style.width = `${Math.round(value * 100)}%`;
      box.dataset.value = String(value);
      box.dataset.level = value >= 0.85 ? "high" : value >= 0.5 ? "mid" : "low";
    },
    warn(text, kind = "problem") {
      warning.textContent = text;
      warning.dataset.kind = kind;
    },
  };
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

  const mode = chooser("record-mode", MODES.map((name) => [name, t(`mode.${name}`)]));
  const mic = element("select");
  mic.id = "record-mic";
  const output = element("select");
  output.id = "record-output";
  const cleanUp = checkbox("record-processing");
  cleanUp.checked = true;
  const cleanUpField = field(t("record.clean_up"), cleanUp);

  const start = button(t("record.start"), "primary", "record-start");
  // One button for both: it says what it will do.
  const pause = button(t("record.pause"), "", "record-pause");
  const stop = button(t("record.stop"), "", "record-stop");
  const controls = element("div", "row");
  controls.append(start, pause, stop);

  const status = element("p", "record-status");
  status.id = "record-status";
  const elapsed = element("p", "record-elapsed", "0:00");
  elapsed.id = "record-elapsed";
  const clock = stopwatch(elapsed);
  const notice = messageSlot("", "record-notice");

  const meters = { mic: levelMeter("mic"), system: levelMeter("system") };
  const levels = element("div", "row levels");
  levels.append(meters.mic.element, meters.system.element);

  const settings = element("div", "row");
  settings.append(field(t("record.mode"), mode), field(t("record.mic"), mic), field(t("record.speaker"), output));
  const face = element("div", "record-face");
  face.append(status, elapsed);
  view.append(face, levels, controls, notice, settings, cleanUpField);
  container.append(view);

  let current = null;  // the id of the recording under way
  let busy = false;    // a command of this screen is in flight
  let timed = null;    // the recording whose time the clock shows

  function show(state) {
    const before = view.dataset.state;
    view.dataset.state = state;
    status.textContent = STATES.includes(state) ? t(`record.state.${state}`) : state;
    const idle = state === "idle";
    start.disabled = busy || !idle;
    pause.disabled = busy || !(state === "recording" || state === "paused");
    pause.textContent = t(state === "paused" ? "record.resume" : "record.pause");
    pause.dataset.action = state === "paused" ? "resume" : "pause";
    stop.disabled = busy || !(state === "recording" || state === "paused");
    mode.disabled = !idle;
    cleanUp.disabled = !idle || mode.value === "system";
    mic.disabled = !idle || mode.value === "system";
    output.disabled = !idle || mode.value === "mic";
    if (state === "recording") clock.run();
    else clock.hold();
    // Meters show sound coming in: nothing comes while paused or once stopped.
    if (state !== "recording") for (const meter of Object.values(meters)) meter.value = 0;
    // A finished recording: the next one starts from zero, without the last one's warnings.
    if (idle && before && before !== "idle") {
      clock.reset();
      timed = null;
      for (const meter of Object.values(meters)) meter.warn("");
    }
  }

  function fillDevices(devices) {
    for (const [node, kind, label] of [[mic, "input", t("record.default_mic")], [output, "output", t("record.default_speaker")]]) {
      const chosen = node.value;
      node.replaceChildren(option("", label));
      for (const device of devices.filter((d) => d.kind === kind)) {
        node.append(option(device.id, device.isDefault ? t("record.default_device", { name: device.name }) : device.name));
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
      sayError(notice, error);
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
  pause.addEventListener("click", () =>
    run(view.dataset.state === "paused" ? "recording_resume" : "recording_pause", { id: current }));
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
    if (event.sessionId !== current || view.dataset.state !== "recording") return;
    const meter = meters[event.source];
    if (!meter) return;
    meter.value = event.peak ?? 0;
    // Sound again after a silence warning: the warning no longer holds.
    if (meter.value > 0 && meter.warningKind === "source_silent") {
      meter.warn("");
      meter.warningKind = null;
    }
  });
  // A source's trouble, told beside its meter while the recording goes on. A track that could not be written
  // ends the recording (it stops itself): told in the notice, which outlasts the meters' warnings.
  listen("recording://source", (event) => {
    if (current === null) current = event.sessionId;
    if (event.sessionId !== current) return;
    if (event.type === "track_failed") {
      say(notice, t("record.track_failed", { message: event.message }));
      return;
    }
    const meter = meters[event.source];
    if (!meter) return;
    const text = SOURCE_EVENTS.includes(event.type) ? t(`source.${event.type}`) : event.type;
    meter.warn(event.message ? `${text} (${event.message})` : text, event.type === "source_recovered" ? "info" : "problem");
    meter.warningKind = event.type;
  });
  // A start from the tray, a shortcut or a detected meeting that failed.
  listen("recording://error", (error) => sayError(notice, error));
  listen("audio://devices-changed", (devices) => fillDevices(devices));

  show("idle");
  invoke("audio_list_devices").then(fillDevices, (error) => {
    fillDevices([]);
    sayError(notice, error);
  });
}
