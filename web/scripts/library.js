// The Library area: the recordings with their status in words, rename, show in the file manager, prepare
// for upload, queue for upload and delete (confirmed by a second click); the prompt for recordings a crash
// cut short; importing a file; and the upload queue with its progress.
import { button, element, fillList, formatDuration, fileSize, messageSlot, say, sayError, setProgress } from "./dom.js";
import { formatDate, t } from "./i18n.js";
import { invoke, listen, perform } from "./ipc.js";

const STATUSES = ["recording", "recovering", "finalizing", "ready", "failed"];
const UPLOAD_STATES = ["pending", "uploading", "processing", "done", "failed", "cancelled"];
// Rows made at a time: a large library shows its first rows at once and the rest as the list is scrolled.
const PAGE_ROWS = 100;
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
  // The end of a long list: more rows come when it scrolls into view, or when its button is pressed.
  const more = button("", "small more-recordings");
  const moreItem = element("li", "more");
  moreItem.append(more);
  more.addEventListener("click", () => showRows(shown + PAGE_ROWS));
  new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) showRows(shown + PAGE_ROWS);
  }).observe(moreItem);

  const queue = element("ul", "upload-queue");
  queue.id = "upload-queue";
  const queueNotice = messageSlot("", "upload-notice");

  const recovery = recoveryPrompt(() => refresh());
  container.append(head, importNotice, recovery.element, element("h2", "", t("library.recordings")), listNotice, list,
    element("h2", "", t("library.queue")), element("p", "hint", t("library.queue_hint")), queueNotice, queue);

  let recordings = [];
  let listed = [];              // the recordings of the list, in order (interrupted ones are in the prompt)
  let shown = 0;                // how many of them have rows
  const prepared = new Map();   // recording id -> the file prepared for its upload
  const told = new Map();       // recording id -> what its row tells: its message, the preparation and its result
  const progressOf = new Map(); // recording id -> its item's progress bar (compression)
  let wanted = null;            // a recording to bring into view once listed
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
    const title = element("span", "recording-title", recording.title || recording.id);
    const meta = element("span", "meta recording-meta", describeRecording(recording));
    const main = element("div", "recording-main");
    main.append(title, meta);
    // A failed recording's reason is the native side's own text: shown as what it is, a detail.
    if (recording.error && recording.status === "failed") {
      const more = element("details", "message-detail recording-error");
      more.append(element("summary", "", t("library.failed_detail")), element("pre", "", recording.error));
      main.append(more);
    }

    // A list read again makes the rows anew: what a row tells is kept for its recording and moves to the new row.
    if (!told.has(recording.id)) {
      const progress = element("progress", "recording-progress");
      progress.max = 1;
      progress.hidden = true;
      told.set(recording.id, { problem: messageSlot("recording-message"), progress,
        outcome: element("span", "meta recording-prepared") });
    }
    const { problem, progress, outcome } = told.get(recording.id);
    progressOf.set(recording.id, progress);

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
      input.focus();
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
    // Two steps, so that one stray click loses nothing.
    remove.addEventListener("click", async () => {
      if (remove.dataset.armed !== "true") {
        remove.dataset.armed = "true";
        remove.textContent = t("library.delete_confirm");
        return;
      }
      if (!await perform(remove, problem, () => invoke("recordings_delete", { id: recording.id }))) return;
      told.delete(recording.id);
      refresh();
    });
    remove.addEventListener("blur", () => {
      remove.dataset.armed = "false";
      remove.textContent = t("common.delete");
    });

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
    const recording = recordings.find((r) => r.id === task.recordingId);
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
    fillList(queue, done.value.filter((task) => !(task.recordingId in kept)), queueItem, t("upload.empty"));
  }

  // The list is read when the area is shown, and kept up to date from then on; a page that never shows it
  // never lists the library.
  async function refresh() {
    if (container.hidden && !opened) return;
    opened = true;
    const done = await perform(null, listNotice, () => invoke("recordings_list"));
    if (done) recordings = done.value;
    // The import notice names a recording only while it exists.
    if (done && imported && !recordings.some((r) => r.id === imported)) {
      imported = null;
      say(importNotice, "");
    }
    if (editing) {
      stale = true;
      refreshQueue();
      return;
    }
    stale = false;
    progressOf.clear();
    // Interrupted recordings are offered once, in the prompt above the list.
    listed = recordings.filter((r) => r.status !== "recovering");
    const keep = Math.max(shown, PAGE_ROWS);  // a list read again keeps the rows scrolled to
    shown = 0;
    fillList(list, [], item, t("library.empty"));
    if (listed.length > 0) {
      list.replaceChildren(moreItem);
      showRows(keep);
    }
    recovery.refresh();
    bringIntoView();
    refreshQueue();
  }

  // Rows up to the `count`th recording of the list (all when it has fewer).
  function showRows(count) {
    const next = listed.slice(shown, count);
    if (next.length === 0) return;
    shown += next.length;
    moreItem.before(...next.map(item));
    const left = listed.length - shown;
    if (left > 0) more.textContent = t("library.more", { n: Math.min(PAGE_ROWS, left), left });
    else moreItem.remove();
  }

  function bringIntoView() {
    if (!wanted) return;
    showRows(listed.findIndex((r) => r.id === wanted) + 1);
    const row = [...list.children].find((li) => li.dataset.id === wanted);
    if (!row) return;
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
    else if (p.phase === "compress" && progressOf.has(p.taskId)) {
      const bar = progressOf.get(p.taskId);
      if (!bar.hidden) setProgress(bar, p.ratio);
    }
  });
  // Bytes sent by an upload whose task id is its recording's id; the share is known once it was prepared.
  listen("upload://put-progress", (p) => {
    const row = p && [...queue.children].find((li) => li.dataset.id === p.taskId);
    if (!row) return;
    const bar = row.querySelector(".upload-progress");
    const file = prepared.get(p.taskId);
    if (bar && file && file.sizeBytes) setProgress(bar, p.sent / file.sizeBytes);
    const sent = row.querySelector(".upload-sent");
    if (sent) sent.textContent = t("upload.sent", { size: fileSize(p.sent) });
  });
  // A recording began, was saved, changed in the background, or was stopped from the tray.
  listen("recording://state", (event) => {
    if (event.state === "recording" && !recordings.some((r) => r.id === event.sessionId)) refresh();
  });
  listen("recording://finished", () => refresh());
  listen("recordings://updated", () => refresh());
  // The tray or the widget asks to show one recording.
  listen("shell://open-note", (id) => {
    wanted = String(id);
    showArea();  // which lists the recordings again
  });

  recovery.refresh();
  return { refresh };
}
