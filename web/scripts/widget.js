// The floating widget window (route "/widget"): the recording under way with its own time (pauses left
// out) and a stop button, a pending meeting prompt, and a short "saved" flash after the tray, a shortcut or
// its own stop button stopped a recording. The native side sizes it: 56 x 56 shows the collapsed layout,
// 360 x 64 the expanded one, both from the same top-left corner. A press that moves drags the window; a click
// on the body brings the main window forward, and anywhere on a collapsed widget expands it. The collapsed
// widget is a bubble with no button in it; the collapse button sits at the expanded widget's left end, where
// the bubble comes and where the expanding click lands, and the stop button at the far end, away from both.
import { stopwatch } from "./clock.js";
import { element } from "./dom.js";
import { appName, errorParts, formatTime, t } from "./i18n.js";
import { invoke, listen } from "./ipc.js";

const STATES = ["starting", "recording", "paused", "stopping"];
const DRAG_THRESHOLD = 4;  // pixels a press must move before it drags instead of clicking

// Named for assistive tools only: a tooltip would stay shown, stale, when the widget changes size under a
// still pointer.
function widgetButton(id, text, label) {
  const node = element("button", "widget-button", text);
  node.id = id;
  node.type = "button";
  if (label) node.setAttribute("aria-label", label);
  return node;
}

export function renderWidget(root) {
  document.body.classList.add("widget");
  const view = element("div", "widget-view");
  view.id = "widget";
  view.dataset.state = "idle";

  const dot = element("span", "widget-dot");
  const status = element("span", "widget-status");
  status.id = "widget-status";
  const elapsed = element("span", "widget-elapsed");
  elapsed.id = "widget-elapsed";
  // Beside the time: since when nothing has come from a source lost for good.
  const since = element("span", "widget-since");
  since.id = "widget-since";
  const line = element("div", "widget-line");
  line.append(elapsed, since);
  const text = element("div", "widget-text");
  text.append(status, line);

  const stop = widgetButton("widget-stop", "\u25a0", t("widget.stop"));
  const open = widgetButton("widget-open", t("widget.open"), t("widget.open_title"));
  const accept = widgetButton("widget-meeting-accept", t("meeting.accept"));
  const dismiss = widgetButton("widget-meeting-dismiss", t("meeting.dismiss"));
  const collapse = widgetButton("widget-collapse", "\u2013", t("widget.collapse"));
  const error = element("span", "widget-error");
  error.id = "widget-error";
  error.setAttribute("role", "alert");
  const actions = element("div", "widget-actions");
  actions.append(open, accept, dismiss, stop);
  view.append(collapse, dot, text, error, actions);
  root.append(view);

  let session = null;      // the recording under way: its id
  let state = "idle";
  const clock = stopwatch(elapsed);
  let saved = null;        // the flash: {recordingId, title}
  let meeting = null;      // the pending prompt
  let savedTimer = null;
  let lost = [];           // the recording's sources lost for good: [{source, sinceMs}]

  const collapsedNow = () => window.innerWidth < 100;

  function show() {
    let mode = "idle";
    if (state !== "idle") mode = "recording";
    else if (saved) mode = "saved";
    else if (meeting) mode = "meeting";
    view.dataset.mode = mode;
    view.dataset.state = state;
    view.classList.toggle("collapsed", collapsedNow());
    stop.hidden = mode !== "recording";
    stop.disabled = !(state === "recording" || state === "paused") || !session;
    open.hidden = mode !== "saved";
    accept.hidden = mode !== "meeting";
    dismiss.hidden = mode !== "meeting";
    collapse.hidden = mode !== "recording" || collapsedNow();
    const lostNow = mode === "recording" && lost.length > 0;
    view.dataset.lost = lostNow ? "true" : "";
    since.textContent = lostNow ? t("widget.lost_since", { time: formatTime(Math.min(...lost.map((l) => l.sinceMs))) }) : "";
    if (lostNow) {
      status.textContent = t("widget.lost", { sources: lost.map((l) => t(`source.${l.source}`)).join(t("list.separator")) });
    } else if (mode === "recording") status.textContent = STATES.includes(state) ? t(`record.state.${state}`) : state;
    else if (mode === "saved") status.textContent = t("widget.saved", { title: saved.title || saved.recordingId });
    else if (mode === "meeting") status.textContent = t("meeting.detected", { app: appName(meeting.appId, meeting.appName) });
    else status.textContent = "";
    view.setAttribute("aria-label", collapsedNow() ? t("widget.expand") : t("widget.show_main"));
    if (state === "recording") clock.run();
    else clock.hold();
    if (mode !== "recording") elapsed.textContent = "";
  }

  const fail = (failure) => {
    const { text, detail } = errorParts(failure);
    error.textContent = text;
    error.title = detail;
  };
  const run = (command, args) => {
    error.textContent = "";
    return invoke(command, args).catch(fail);
  };

  // A recording this page did not see start: the status gives its state, its own time and its lost sources.
  function findActive() {
    invoke("recording_status").then((running) => {
      if (!running || (session !== null && session !== running.sessionId)) return;
      session = running.sessionId;
      state = running.state;
      lost = running.lost || [];
      clock.reset(running.elapsedMs);
      show();
    }, () => {});
  }

  stop.addEventListener("click", () => {
    if (!session) return;
    stop.disabled = true;
    // Through the shell, which gives it the "saved" flash a stop from the tray gets.
    run("widget_stop", { id: session }).finally(show);
  });
  open.addEventListener("click", () => {
    if (saved) run("shell_open_note", { recordingId: saved.recordingId });
  });
  accept.addEventListener("click", () => run("meeting_accept").finally(() => { meeting = null; show(); }));
  dismiss.addEventListener("click", () => run("meeting_dismiss").finally(() => { meeting = null; show(); }));
  collapse.addEventListener("click", () => run("widget_set_collapsed", { collapsed: true }));
  // A press on the body: moving it drags the window, releasing it without a move is a click.
  let press = null;
  view.addEventListener("mousedown", (event) => {
    press = event.button === 0 && !event.target.closest("button") ? { x: event.screenX, y: event.screenY } : null;
  });
  view.addEventListener("mousemove", (event) => {
    if (!press || !(event.buttons & 1)) return;
    if (Math.hypot(event.screenX - press.x, event.screenY - press.y) < DRAG_THRESHOLD) return;
    press = null;
    invoke("plugin:window|start_dragging").catch(fail);
  });
  view.addEventListener("mouseup", (event) => {
    if (!press || event.button !== 0 || event.target.closest("button")) return;
    press = null;
    if (collapsedNow()) run("widget_set_collapsed", { collapsed: false });
    else run("shell_show_main");
  });
  window.addEventListener("resize", show);

  listen("recording://state", (event) => {
    if (event.state === "starting" || session === null) {
      const seen = event.state === "starting";
      if (session !== event.sessionId) clock.reset();
      session = event.sessionId;
      if (!seen) findActive();
    }
    if (event.sessionId !== session) return;
    state = event.state;
    if (state === "idle") {
      session = null;
      lost = [];
    }
    show();
  });
  listen("recording://level", (event) => {
    if (session === null) {
      session = event.sessionId;
      state = "recording";
      findActive();
      show();
    }
  });
  // A track that could not be written: the recording stops itself; the widget says why.
  listen("recording://source", (event) => {
    if (event.sessionId !== session) return;
    if (event.type === "track_failed") error.textContent = t("record.track_failed", { message: event.message });
    if (event.type === "source_lost") findActive();  // the status says since when
  });
  listen("widget://saved", (payload) => {
    saved = payload;
    clearTimeout(savedTimer);
    savedTimer = setTimeout(() => { saved = null; show(); }, 3500);
    show();
  });
  listen("meeting://detected", () => invoke("meeting_pending").then((pending) => { meeting = pending; show(); }, () => {}));
  listen("meeting://ended", () => { meeting = null; show(); });

  invoke("meeting_pending").then((pending) => { meeting = pending; show(); }, () => {});
  findActive();
  show();
}
