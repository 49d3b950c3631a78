// The Library area: the recordings with their status in words, rename, show in the file manager, prepare
// for upload, queue for upload and delete (confirmed by a second click); the prompt for recordings a crash
// cut short; importing a file; and the upload queue with its progress.
import { ACCOUNT_EVENT } from "./account.js";
import { stopwatch } from "./clock.js";
import { button, element, formatDuration, fileSize, messageSlot, say, sayError, setProgress } from "./dom.js";
import { formatDate, t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";

const STATUSES = ["recording", "recovering", "finalizing", "ready", "failed"];
const UPLOAD_STATES = ["pending", "uploading", "processing", "done", "failed", "cancelled"];
// Rows made beyond each edge of a list's view, so that a short scroll or a Tab finds its row already there.
const OVERSCAN = 8;
// A delete is confirmed by a second click that comes after this pause (a double-click is not a confirmation)
// and before the question lapses.
const CONFIRM_AFTER_MS = 500;
const CONFIRM_WITHIN_MS = 4000;
// Cancelled uploads the user took off the queue: recording id -> the task's updatedAt at the time.
const DISMISSED_KEY = "mavren.upload.removed";

function dismissed() {
  try {
    const value = JSON.parse(localStorage.getItem(DISMISSED_KEY) || "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function setDismissed(value) {
  localStorage.setItem(DISMISSED_KEY, JSON.stringify(value));
}

// The length a recording holds: an interrupted one knows it only from its tracks, which may hold nothing.
function lengthText(recording) {
  if (recording.durationMs > 0) return formatDuration(recording.durationMs);
  return recording.status === "ready" ? formatDuration(0) : t("library.length_unknown");
}

// The size of what would be played or sent: the finished file (an MP3 once compressed, else the mix).
function sizeText(recording) {
  if (!recording.sizeBytes) return "";
  const file = (recording.mixedPath || "").toLowerCase().endsWith(".mp3") ? "mp3" : "file";
  return t(`library.size.${file}`, { size: fileSize(recording.sizeBytes) });
}

function describeRecording(recording) {
  const parts = [STATUSES.includes(recording.status) ? t(`library.status.${recording.status}`) : recording.status,
    lengthText(recording), formatDate(recording.startedAt), sizeText(recording)];
  return parts.filter(Boolean).join(" · ");
}

// A list that may be very long, in a box of its own that scrolls: only the rows in view (and OVERSCAN beyond)
// are made; a spacer above and one below stand for the others. A row is made by `render(item)` and kept while
// it stays in view and its item reads the same, so a scroll or a list set anew costs what is on screen. Rows
// are measured once made; rows not made count as tall as the shortest made one. `dropped(key)` is told when a
// row leaves.
function virtualList(list, { key, render, emptyText, dropped = () => {} }) {
  const above = element("li", "spacer");
  const below = element("li", "spacer");
  above.setAttribute("aria-hidden", "true");
  below.setAttribute("aria-hidden", "true");
  let items = [];
  let heights = new Float64Array(0);
  let tops = new Float64Array(1);  // tops[i]: where row i begins; tops[n]: the whole height
  let measured = false;            // tops follow heights
  let estimate = 48;               // the height of a row not made yet: a guess until one was measured
  let made = new Map();            // key -> the row made for it
  const drawnFrom = new WeakMap(); // row -> the text of the item it was made from
  let scheduled = 0;
  let listed = false;              // set at least once: before, the list is not known and shows nothing

  function measure() {
    if (measured) return;
    tops = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) tops[i + 1] = tops[i] + (heights[i] || estimate);
    measured = true;
  }

  // The index of the row under `y`.
  function indexAt(y) {
    let low = 0;
    let high = items.length - 1;
    while (low < high) {
      const middle = (low + high + 1) >> 1;
      if (tops[middle] <= y) low = middle;
      else high = middle - 1;
    }
    return Math.max(0, low);
  }

  function draw() {
    cancelAnimationFrame(scheduled);
    scheduled = 0;
    if (!listed) return;
    if (items.length === 0) {
      for (const k of made.keys()) dropped(k);
      made = new Map();
      list.replaceChildren(element("li", "empty", emptyText()));
      return;
    }
    if (above.parentNode !== list) list.replaceChildren(above, below);
    // A view scrolled to the end stays there when the rows made prove taller than counted.
    const atEnd = list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;
    // Twice at most: the rows made the first time may prove taller or shorter than counted.
    for (let pass = 0; pass < 2; pass++) {
      measure();
      const view = Math.max(list.clientHeight, 1);
      const from = Math.max(0, indexAt(list.scrollTop) - OVERSCAN);
      const to = Math.min(items.length, indexAt(list.scrollTop + view) + 1 + OVERSCAN);
      const next = new Map();
      const rows = [];
      for (let i = from; i < to; i++) {
        const item = items[i];
        const k = key(item);
        const text = JSON.stringify(item);
        let row = made.get(k);
        if (!row || drawnFrom.get(row) !== text) {
          row = render(item);
          drawnFrom.set(row, text);
        }
        next.set(k, row);
        rows.push(row);
      }
      for (const [k, row] of made) {
        if (next.get(k) === row) continue;
        row.remove();
        if (!next.has(k)) dropped(k);
      }
      made = next;
      // Rows kept stay where they are (a focused control keeps its focus); new ones go in between.
      let cursor = above.nextSibling;
      for (const row of rows) {
        if (row === cursor) cursor = cursor.nextSibling;
        else list.insertBefore(row, cursor);
      }
      above.style.height = `${tops[from]}px`;
      below.style.height = `${tops[items.length] - tops[to]}px`;
      let changed = false;
      let shortest = Infinity;
      rows.forEach((row, offset) => {
        const height = row.offsetHeight;
        if (height === 0) return;  // the list is not shown
        shortest = Math.min(shortest, height);
        if (heights[from + offset] !== height) {
          heights[from + offset] = height;
          changed = true;
        }
      });
      if (shortest !== Infinity && shortest !== estimate) {
        estimate = shortest;
        changed = true;
      }
      if (!changed) break;
      measured = false;
    }
    measure();
    if (atEnd) list.scrollTop = list.scrollHeight;
  }

  function later() {
    if (!scheduled) scheduled = requestAnimationFrame(draw);
  }
  list.addEventListener("scroll", later, { passive: true });
  new ResizeObserver(later).observe(list);

  // The first row in view and how far the view begins into it.
  function anchor() {
    if (items.length === 0 || !measured) return null;
    const index = indexAt(list.scrollTop);
    return { key: key(items[index]), into: list.scrollTop - tops[index] };
  }

  return {
    // Shows `next` in place of the items; the row at the top of the view stays there when it is still listed.
    set(next) {
      const kept = anchor();
      listed = true;
      const old = new Map();
      items.forEach((item, i) => { if (made.has(key(item))) old.set(key(item), heights[i]); });
      items = next;
      heights = new Float64Array(items.length);
      items.forEach((item, i) => { if (old.has(key(item))) heights[i] = old.get(key(item)); });
      measured = false;
      measure();
      const index = kept ? items.findIndex((item) => key(item) === kept.key) : -1;
      if (index >= 0 && above.parentNode === list) {
        // Room for the whole new list first, so that the place is not cut short by the old one's height.
        above.style.height = "0px";
        below.style.height = `${tops[items.length]}px`;
        list.scrollTop = tops[index] + kept.into;
      }
      draw();
    },
    // Scrolls the row of the item with key `k` into the middle of the list's view and answers it (null when
    // it is not listed).
    reveal(k) {
      const index = items.findIndex((item) => key(item) === k);
      if (index < 0) return null;
      measure();
      list.scrollTop = tops[index] - Math.max(0, (list.clientHeight - (heights[index] || estimate)) / 2);
      draw();
      return made.get(k) || null;
    },
    // The row made for key `k`, if it is in view.
    row: (k) => made.get(k) || null,
    redraw: draw,
  };
}

// The prompt for recordings a crash cut short, oldest first: save (finish it like a normal stop) or discard
// (remove its files). Hidden while there is none.
function recoveryPrompt(onChanged) {
  const box = element("section", "recovery");
  box.id = "recovery";
  box.hidden = true;
  const list = element("ul", "recovery-list");
  const problem = messageSlot();
  box.append(
    element("h3", "", t("recovery.title")),
    element("p", "hint", t("recovery.hint")),
    list, problem,
  );

  function item(recording) {
    const row = element("li", "recovery-item");
    row.dataset.id = recording.id;
    row.append(element("span", "recording-title", recording.title || recording.id),
      element("span", "meta recovery-meta", [formatDate(recording.startedAt), lengthText(recording)].join(" · ")));
    const save = button(t("common.save"), "small recover-save");
    const discard = button(t("common.discard"), "small recover-discard");
    for (const [control, keep] of [[save, true], [discard, false]]) {
      control.addEventListener("click", async () => {
        await perform(control, problem, () => invoke("recordings_recover", { id: recording.id, save: keep }));
        refresh();
        onChanged();
      });
    }
    row.append(save, discard);
    return row;
  }

  async function refresh() {
    let recordings = [];
    try {
      recordings = await invoke("recordings_list_recovering");
    } catch {
      // Nothing to offer without the library; the list itself tells why.
    }
    list.replaceChildren(...recordings.map(item));
    box.hidden = recordings.length === 0;
  }

  return { element: box, refresh };
}

// `showArea()` brings the Library area into view.
export function renderLibrary(container, { showArea }) {
  const importFile = button(t("library.import"), "", "record-import");
  const importProgress = element("progress", "import-progress");
  importProgress.max = 1;
  importProgress.hidden = true;
  const importNotice = messageSlot("", "import-notice");
  const head = element("div", "row");
  head.append(importFile, importProgress);

  const listNotice = messageSlot("", "library-notice");
  const list = element("ul", "recordings");
  list.id = "recordings";
  const rows = virtualList(list, { key: (r) => r.id, render: (r) => item(r), dropped: forget,
    emptyText: () => t(signedIn ? "library.empty" : "library.empty_signed_out") });

  const queue = element("ul", "upload-queue");
  queue.id = "upload-queue";
  const queueNotice = messageSlot("", "upload-notice");
  const tasks = virtualList(queue, { key: (task) => task.recordingId, render: (task) => queueItem(task),
    emptyText: () => t("upload.empty") });

  const recovery = recoveryPrompt(() => refresh());
  container.append(head, importNotice, recovery.element, element("h2", "", t("library.recordings")), listNotice, list,
    element("h2", "", t("library.queue")), element("p", "hint", t("library.queue_hint")), queueNotice, queue);

  let recordings = [];
  let byId = new Map();         // recording id -> the recording, for the queue's titles
  const prepared = new Map();   // recording id -> the file prepared for its upload
  const told = new Map();       // recording id -> what its row tells: its message, the preparation and its result
  let signedIn = false;         // as the account area last told
  // The running recording's own time, shown in its row; it keeps in step with the recording's state events.
  const runningTime = element("span", "running-time");
  const runningClock = stopwatch(runningTime);
  let running = null;           // the id of the recording whose time runningTime shows
  let wanted = null;            // a recording to bring into view once listed
  let marked = null;            // the recording last brought into view
  let importing = false;        // an import of this page is running
  let editing = null;           // the recording whose title is being edited: the list waits for its form
  let closeRename = null;       // closes that form: one is open at a time
  let imported = null;          // the recording the import notice names
  let stale = false;            // a newer list arrived while it waited
  let opened = false;           // the area was shown: the list is read from then on, never before

  function item(recording) {
    const row = element("li", "recording-item");
    row.dataset.id = recording.id;
    row.dataset.status = recording.status;
    row.dataset.file = (recording.mixedPath || "").split(/[\\/]/).pop();
    if (recording.id === marked) row.classList.add("opened");
    const title = element("span", "recording-title", recording.title || recording.id);
    const meta = element("span", "meta recording-meta", describeRecording(recording));
    // A recording under way has no length yet: its row shows the time it has run instead.
    if (recording.status === "recording" && recording.id === running) {
      meta.replaceChildren(t("library.status.recording"), " \u00b7 ", runningTime, " \u00b7 ",
        formatDate(recording.startedAt));
    }
    const main = element("div", "recording-main");
    main.append(title, meta);
    // A failed recording's reason is the native side's own text: shown as what it is, a detail.
    if (recording.error && recording.status === "failed") {
      const more = element("details", "message-detail recording-error");
      more.append(element("summary", "", t("library.failed_detail")), element("pre", "", recording.error));
      main.append(more);
    }

    // A row made anew (scrolled back to, or its recording changed): what it told is kept for its recording and
    // moves to the new row.
    if (!told.has(recording.id)) {
      const progress = element("progress", "recording-progress");
      progress.max = 1;
      progress.hidden = true;
      told.set(recording.id, { problem: messageSlot("recording-message"), progress,
        outcome: element("span", "meta recording-prepared") });
    }
    const { problem, progress, outcome } = told.get(recording.id);

    const actions = element("div", "row recording-actions");
    const rename = button(t("library.rename"), "small rename");
    const reveal = button(t("library.reveal"), "small reveal");
    const prepare = button(t("library.prepare"), "small prepare");
    const enqueue = button(t("library.enqueue"), "small enqueue");
    const remove = button(t("common.delete"), "small danger delete");
    actions.append(rename, reveal);
    // Only a finished recording has a file to send; one still being captured or finished cannot be deleted.
    if (recording.status === "ready") actions.append(prepare, enqueue);
    if (recording.status !== "recording" && recording.status !== "finalizing") actions.append(remove);

    rename.addEventListener("click", () => {
      const form = element("form", "row rename-form");
      const input = element("input", "rename-input");
      input.value = recording.title;
      input.maxLength = 400;  // the native side counts characters and trims; this only bounds the field
      const save = button(t("common.save"), "small rename-save");
      save.type = "submit";
      const cancel = button(t("common.cancel"), "small rename-cancel");
      form.append(input, save, cancel);
      // `then` false: another form takes over, and the list keeps waiting for that one.
      const restore = (then = true) => {
        form.replaceWith(title);
        say(problem, "");
        editing = null;
        closeRename = null;
        if (then && stale) refresh();
      };
      cancel.addEventListener("click", () => restore());
      input.addEventListener("keydown", (event) => {
        if (event.key !== "Escape" || event.isComposing) return;
        event.preventDefault();
        restore();
        rows.row(recording.id)?.querySelector(".rename")?.focus();
      });
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const done = await perform(save, problem, () => invoke("recordings_rename", { id: recording.id, title: input.value }));
        if (!done) return;
        recording.title = input.value.trim();
        title.textContent = recording.title;
        restore();
      });
      if (closeRename) closeRename(false);
      title.replaceWith(form);
      editing = recording.id;
      closeRename = restore;
      // The old title is selected, so that typing replaces it.
      input.focus();
      input.select();
    });
    reveal.addEventListener("click", () => perform(reveal, problem, () => invoke("recordings_reveal", { id: recording.id })));
    prepare.addEventListener("click", async () => {
      outcome.textContent = t("library.preparing");
      setProgress(progress, null);
      const done = await perform(prepare, problem, () => invoke("media_prepare_upload", { recordingId: recording.id }),
        { file: recording.mixedPath || recording.dir });
      progress.hidden = true;
      outcome.textContent = done ? preparedText(done.value) : "";
      if (done) prepared.set(recording.id, done.value);
    });
    enqueue.addEventListener("click", async () => {
      if (await perform(enqueue, problem, () => invoke("upload_enqueue", { recordingId: recording.id }))) refreshQueue();
    });
    // Two clicks with a pause between, so that neither a stray click nor a double-click loses anything. A
    // click too soon after the first is not the second; the question lapses after a few seconds.
    let armedAt = null;
    let lapse = 0;
    const disarm = () => {
      clearTimeout(lapse);
      armedAt = null;
      remove.dataset.armed = "false";
      remove.textContent = t("common.delete");
    };
    remove.addEventListener("click", async () => {
      const now = performance.now();
      if (armedAt === null) {
        armedAt = now;
        remove.dataset.armed = "true";
        remove.textContent = t("library.delete_confirm");
        lapse = setTimeout(disarm, CONFIRM_WITHIN_MS);
        return;
      }
      if (now - armedAt < CONFIRM_AFTER_MS) return;
      disarm();
      if (!await perform(remove, problem, () => invoke("recordings_delete", { id: recording.id }))) return;
      told.delete(recording.id);
      refresh();
    });
    remove.addEventListener("blur", disarm);

    row.append(main, actions, progress, outcome, problem);
    return row;
  }

  function preparedText(upload) {
    return t("library.prepared", { name: upload.name, size: fileSize(upload.sizeBytes) });
  }

  function queueItem(task) {
    const row = element("li", "upload-item");
    row.dataset.id = task.recordingId;
    row.dataset.state = task.state;
    const recording = byId.get(task.recordingId);
    const words = UPLOAD_STATES.includes(task.state) ? t(`upload.state.${task.state}`) : task.state;
    row.append(element("span", "recording-title", recording ? recording.title || recording.id : task.recordingId),
      element("span", "meta upload-state", words));
    if (task.state === "uploading" || task.state === "processing") {
      const bar = element("progress", "upload-progress");
      bar.max = 1;
      setProgress(bar, task.state === "processing" ? null : task.progress);
      row.append(bar, element("span", "meta upload-sent"));
    }
    if (task.state === "failed" || task.state === "cancelled") {
      const retry = button(t("common.retry"), "small upload-retry");
      const problem = messageSlot();
      retry.addEventListener("click", async () => {
        if (await perform(retry, problem, () => invoke("upload_enqueue", { recordingId: task.recordingId }))) refreshQueue();
      });
      row.append(retry);
      // No upload command deletes a task (it goes with its recording): a cancelled one is taken off this list
      // until it changes again, for example when it is queued anew.
      if (task.state === "cancelled") {
        const remove = button(t("upload.remove"), "small upload-remove");
        remove.addEventListener("click", () => {
          setDismissed({ ...dismissed(), [task.recordingId]: task.updatedAt });
          refreshQueue();
        });
        row.append(remove);
      }
      row.append(problem);
    }
    // A task still waiting can be called off; it can be queued again later.
    if (task.state === "pending") {
      const cancel = button(t("upload.cancel"), "small upload-cancel");
      const problem = messageSlot();
      cancel.addEventListener("click", async () => {
        const patch = { state: "cancelled", progress: 0 };
        if (await perform(cancel, problem, () => invoke("upload_update", { recordingId: task.recordingId, patch }))) refreshQueue();
      });
      row.append(cancel, problem);
    }
    // The service's or the connection's own words about a failure, below the row.
    if (task.lastError) {
      const more = element("details", "message-detail upload-error");
      more.append(element("summary", "", t("message.details")), element("pre", "", task.lastError));
      row.append(more);
    }
    return row;
  }

  async function refreshQueue() {
    const done = await perform(null, queueNotice, () => invoke("upload_list"));
    if (!done) return;
    // Only the removals that still match their task are kept.
    const before = dismissed();
    const kept = {};
    for (const task of done.value) if (before[task.recordingId] === task.updatedAt) kept[task.recordingId] = task.updatedAt;
    setDismissed(kept);
    tasks.set(done.value.filter((task) => !(task.recordingId in kept)));
  }

  // A row that left the view keeps what it told only while that says something.
  function forget(id) {
    if (id === editing && closeRename) closeRename();  // scrolled away from: the rename is given up
    const kept = told.get(id);
    if (kept && kept.problem.hidden && kept.progress.hidden && !kept.outcome.textContent) told.delete(id);
  }

  // The list is read when the area is shown, and kept up to date from then on; a page that never shows it
  // never lists the library.
  async function refresh() {
    if (container.hidden && !opened) return;
    opened = true;
    const done = await perform(null, listNotice, () => invoke("recordings_list"));
    if (done) {
      recordings = done.value;
      byId = new Map(recordings.map((r) => [r.id, r]));
    }
    // The import notice names a recording only while it exists.
    if (done && imported && !byId.has(imported)) {
      imported = null;
      say(importNotice, "");
    }
    if (editing) {
      stale = true;
      refreshQueue();
      return;
    }
    stale = false;
    await timeRunning();
    // Interrupted recordings are offered once, in the prompt above the list.
    rows.set(recordings.filter((r) => r.status !== "recovering"));
    recovery.refresh();
    bringIntoView();
    refreshQueue();
  }

  // The running recording's time, from the client's reading, when the list holds one under way.
  async function timeRunning() {
    const under = recordings.find((r) => r.status === "recording");
    if (!under || under.id === running) return;
    const status = await invoke("recording_status").catch(() => null);
    if (!status || status.sessionId !== under.id) return;
    running = under.id;
    runningClock.reset(status.elapsedMs);
    if (status.state === "recording") runningClock.run();
  }

  // The recording the tray or the widget asked for: its row in the middle of the list's view, marked. The
  // mark stays with the recording while its row is made anew.
  function bringIntoView() {
    if (!wanted) return;
    const row = rows.reveal(wanted);
    if (!row) return;
    marked = wanted;
    wanted = null;
    for (const other of list.querySelectorAll(".opened")) other.classList.remove("opened");
    row.classList.add("opened");
    row.scrollIntoView({ block: "center" });
  }

  importFile.addEventListener("click", async () => {
    say(importNotice, "");
    let path = null;
    try {
      path = await invoke("plugin:dialog|open", { title: t("library.import_title") });
    } catch (error) {
      sayError(importNotice, error);
    }
    if (!path) return;
    setProgress(importProgress, null);
    importing = true;
    const done = await perform(importFile, importNotice, () => invoke("media_import_file", { path }), { file: path });
    importing = false;
    importProgress.hidden = true;
    if (done) {
      imported = done.value.id;
      say(importNotice, t("library.imported", { title: done.value.title }), "info");
      refresh();
    }
  });

  listen("media://progress", (p) => {
    if (!p) return;
    if (p.phase === "import" && importing) setProgress(importProgress, p.ratio);
    else if (p.phase === "compress" && told.has(p.taskId)) {
      const bar = told.get(p.taskId).progress;
      if (!bar.hidden) setProgress(bar, p.ratio);
    }
  });
  // Bytes sent by an upload whose task id is its recording's id; the share is known once it was prepared.
  listen("upload://put-progress", (p) => {
    const row = p && tasks.row(p.taskId);
    if (!row) return;
    const bar = row.querySelector(".upload-progress");
    const file = prepared.get(p.taskId);
    if (bar && file && file.sizeBytes) setProgress(bar, p.sent / file.sizeBytes);
    const sent = row.querySelector(".upload-sent");
    if (sent) sent.textContent = t("upload.sent", { size: fileSize(p.sent) });
  });
  // A recording began, was saved, changed in the background, or was stopped from the tray.
  listen("recording://state", (event) => {
    if (event.sessionId === running) {
      if (event.state === "recording") runningClock.run();
      else runningClock.hold();
    }
    if (event.state === "recording" && !byId.has(event.sessionId)) refresh();
  });
  listen("recording://finished", () => refresh());
  listen("recordings://updated", () => refresh());
  // The tray or the widget asks to show one recording.
  listen("shell://open-note", (id) => {
    wanted = String(id);
    showArea();  // which lists the recordings again
  });

  // Signed out, the list holds only the recordings made without an account, and says so when it is empty.
  window.addEventListener(ACCOUNT_EVENT, (event) => {
    signedIn = Boolean(event.detail.userId);
    rows.redraw();
  });

  recovery.refresh();
  return { refresh };
}
