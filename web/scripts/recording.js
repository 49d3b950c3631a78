// The Record area: mode and devices, start, pause, resume and stop, the elapsed time, and a level meter per
// source fed by the recording events. A recording started elsewhere (tray, shortcut, meeting detection)
// shows up here through the same events.
import { stopwatch } from "./clock.js";
import { button, checkbox, chooser, element, field, messageSlot, option, say, sayError } from "./dom.js";
import { formatTime, t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";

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
  let lost = [];       // its sources lost for good: [{source, sinceMs}]
  let busy = false;    // a command of this screen is in flight
  let timed = null;    // the recording whose time the clock shows
  // A refusal because the recorder was busy holds until the recorder's state next changes: then it is stale.
  let busyText = null;
  function sayFailure(error) {
    sayError(notice, error);
    busyText = error && error.code === "recording.busy" ? notice.querySelector(".message-text") : null;
  }

  function show(state) {
    const before = view.dataset.state;
    view.dataset.state = state;
    const finished = state === "idle" && before && before !== "idle";
    // The choice comes back in place of the finished recording's mode.
    if (finished) {
      shownMode = null;
      showChoice();
    }
    status.textContent = STATES.includes(state) ? t(`record.state.${state}`) : state;
    // Every source of the recording lost: it runs on, but nothing more is captured.
    const sources = mode.value === "both" ? ["mic", "system"] : [mode.value];
    const dead = (state === "recording" || state === "paused") && lost.length > 0 &&
      sources.every((s) => lost.some((l) => l.source === s));
    view.dataset.capturing = dead ? "none" : "";
    if (dead) status.textContent = t("record.state.not_capturing");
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
    if (finished) {
      clock.reset();
      timed = null;
      for (const meter of Object.values(meters)) meter.warn("");
      lost = [];
    }
  }

  // A source lost for good: its meter says since when nothing has come from it. The time is the client's
  // (when the sound stopped, not when the retries gave up), so a page loaded later says the same.
  function showLost(running) {
    if (!running || running.sessionId !== current) return;
    lost = Array.isArray(running.lost) ? running.lost : [];
    for (const { source, sinceMs } of lost) {
      const meter = meters[source];
      if (!meter) continue;
      meter.warn(t("source.lost_since", { time: formatTime(sinceMs) }));
      meter.warningKind = "source_lost";
    }
    show(view.dataset.state);
  }

  // The user's choice: the stored recording defaults, which the tray, the shortcuts and a meeting prompt start
  // with too. A chosen device that is not plugged in stays chosen for when it comes back.
  const chosen = { mode: "both", mic: "", output: "", cleanUp: true };

  function showChoice() {
    mode.value = chosen.mode;
    for (const [node, id] of [[mic, chosen.mic], [output, chosen.output]])
      node.value = [...node.options].some((o) => o.value === id) ? id : "";
    cleanUp.checked = chosen.cleanUp;
  }

  // The start request of the choice; also what is stored as the defaults.
  function startArgs() {
    const args = { mode: chosen.mode };
    if (chosen.mode !== "system" && chosen.mic) args.micDeviceId = chosen.mic;
    if (chosen.mode !== "mic" && chosen.output) args.outputDeviceId = chosen.output;
    // Unchecked: no voice processing at all; checked: the client's defaults.
    if (!chosen.cleanUp) args.processing = { mic: NO_PROCESSING, system: NO_PROCESSING, echoDelayHintMs: 0 };
    return args;
  }

  function store() {
    perform(null, notice, () => invoke("settings_set", { key: "recording.defaults", value: startArgs() }));
  }

  function fillDevices(devices) {
    for (const [node, kind, label] of [[mic, "input", t("record.default_mic")], [output, "output", t("record.default_speaker")]]) {
      node.replaceChildren(option("", label));
      for (const device of devices.filter((d) => d.kind === kind)) {
        node.append(option(device.id, device.isDefault ? t("record.default_device", { name: device.name }) : device.name));
      }
    }
    if (view.dataset.state === "idle") showChoice();
  }

  // A recording started anywhere shows its own mode; its row exists once the engine runs, so the lookup is
  // tried again with the recording's next event until it answers.
  let shownMode = null;  // the recording whose mode is shown
  let asking = false;
  function showModeOf(id) {
    if (shownMode === id || asking) return;
    asking = true;
    invoke("recordings_get", { id }).then((recording) => {
      if (current === id && MODES.includes(recording.mode)) {
        shownMode = id;
        mode.value = recording.mode;
        show(view.dataset.state);
      }
    }, () => {}).finally(() => { asking = false; });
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
      sayFailure(error);
      if (failed) failed();
    } finally {
      busy = false;
      show(view.dataset.state);
    }
  }

  start.addEventListener("click", () => {
    // A start that failed leaves no recording, whatever state events it sent on the way.
    run("recording_start", { args: startArgs() }, (id) => { current = id; }, () => {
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
  for (const [control, name] of [[mode, "mode"], [mic, "mic"], [output, "output"], [cleanUp, "cleanUp"]]) {
    control.addEventListener("change", () => {
      chosen[name] = control === cleanUp ? cleanUp.checked : control.value;
      store();
      show(view.dataset.state);
    });
  }

  listen("recording://state", (event) => {
    if (event.state === "starting" || current === null) current = event.sessionId;
    if (event.sessionId !== current) return;
    if (busyText && event.state !== view.dataset.state) {
      if (busyText.isConnected) say(notice, "");
      busyText = null;
    }
    if (event.sessionId !== timed) {
      timed = event.sessionId;
      clock.reset();
    }
    show(event.state);
    if (event.state !== "idle") showModeOf(event.sessionId);
  });
  listen("recording://level", (event) => {
    if (event.sessionId !== current || view.dataset.state !== "recording") return;
    showModeOf(event.sessionId);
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
    if (event.type === "source_lost") invoke("recording_status").then(showLost, () => {});
  });
  // A start from the tray, a shortcut or a detected meeting that failed.
  listen("recording://error", sayFailure);
  listen("audio://devices-changed", (devices) => fillDevices(devices));

  show("idle");
  // A recording under way before this page loaded (a page loaded again after its web process died): the
  // status gives its state and its own time, and the events that follow keep them up to date.
  invoke("recording_status").then((running) => {
    if (!running || (current !== null && current !== running.sessionId)) return;
    current = running.sessionId;
    timed = running.sessionId;
    clock.reset(running.elapsedMs);
    show(running.state);
    showModeOf(running.sessionId);
    showLost(running);
  }, () => {});
  // Absent, null or unreadable defaults leave the client's own (both sources, cleaned up).
  invoke("settings_get", { key: "recording.defaults" }).then((stored) => {
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      if (MODES.includes(stored.mode)) chosen.mode = stored.mode;
      chosen.mic = typeof stored.micDeviceId === "string" ? stored.micDeviceId : "";
      chosen.output = typeof stored.outputDeviceId === "string" ? stored.outputDeviceId : "";
      chosen.cleanUp = stored.processing == null;
    }
  }, (error) => sayError(notice, error)).finally(() => {
    if (view.dataset.state === "idle") showChoice();
    show(view.dataset.state);
  });
  invoke("audio_list_devices").then(fillDevices, (error) => {
    fillDevices([]);
    sayError(notice, error);
  });
}
