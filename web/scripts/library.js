// The recordings library's own actions: rename, show in the file manager and delete for each listed
// recording, and the prompt that offers to save or discard recordings a crash cut short.
import { element } from "./dom.js";
import { describeError, invoke } from "./ipc.js";

function button(className, text) {
  const node = element("button", `button small ${className}`, text);
  node.type = "button";
  return node;
}

// Runs one command for a control, keeping it disabled while it is in flight; failures go to `onError`.
async function act(control, command, args, { onChanged, onError }) {
  control.disabled = true;
  try {
    await invoke(command, args);
    onChanged();
  } catch (error) {
    onError(describeError(error));
  } finally {
    control.disabled = false;
  }
}

// The action buttons of one listed recording. `title` is the element that shows its title; renaming edits it
// in place. `onChanged` runs after a change, `onError(text)` after a failure.
export function recordingActions(recording, title, handlers) {
  const actions = element("span", "recording-actions");
  const rename = button("rename", "Rename");
  const reveal = button("reveal", "Show file");
  const remove = button("delete", "Delete");

  rename.addEventListener("click", () => {
    const form = element("form", "rename-form");
    const input = element("input", "rename-input");
    input.value = recording.title;
    input.maxLength = 400;  // the native side counts characters and trims; this only bounds the field
    const save = button("rename-save", "Save");
    save.type = "submit";
    const cancel = button("rename-cancel", "Cancel");
    form.append(input, save, cancel);
    const restore = () => form.replaceWith(title);
    cancel.addEventListener("click", restore);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      act(save, "recordings_rename", { id: recording.id, title: input.value }, {
        onChanged: () => {
          title.textContent = input.value.trim();
          restore();
          handlers.onChanged();
        },
        onError: handlers.onError,
      });
    });
    title.replaceWith(form);
    input.focus();
  });

  reveal.addEventListener("click", () => act(reveal, "recordings_reveal", { id: recording.id }, {
    onChanged: () => {},
    onError: handlers.onError,
  }));

  // Two steps, so that one stray click loses nothing.
  remove.addEventListener("click", () => {
    if (remove.dataset.armed !== "true") {
      remove.dataset.armed = "true";
      remove.textContent = "Delete for good";
      return;
    }
    act(remove, "recordings_delete", { id: recording.id }, handlers);
  });
  remove.addEventListener("blur", () => {
    remove.dataset.armed = "false";
    remove.textContent = "Delete";
  });

  actions.append(rename, reveal);
  // A recording still being captured or finished cannot be deleted.
  if (recording.status !== "recording" && recording.status !== "finalizing") actions.append(remove);
  return actions;
}

// The prompt for recordings a crash cut short, oldest first: save (finish it like a normal stop) or discard
// (remove its files). Hidden while there is none. Answers { element, refresh }.
export function recoveryPrompt(handlers) {
  const box = element("section", "recovery");
  box.id = "recovery";
  box.hidden = true;
  const list = element("ul", "recovery-list");
  box.append(
    element("h2", "section-title", "Recordings interrupted by a crash"),
    element("p", "recovery-hint", "Save what was recorded, or discard it."),
    list,
  );

  function item(recording) {
    const row = element("li", "recovery-item");
    row.dataset.id = recording.id;
    const when = new Date(recording.startedAt).toLocaleString();
    row.append(element("span", "recording-title", recording.title || recording.id), element("span", "recording-meta", when));
    const save = button("recover-save", "Save");
    const discard = button("recover-discard", "Discard");
    for (const [control, keep] of [[save, true], [discard, false]]) {
      control.addEventListener("click", () => act(control, "recordings_recover", { id: recording.id, save: keep }, {
        onChanged: () => {
          refresh();
          handlers.onChanged();
        },
        onError: (text) => {
          handlers.onError(text);
          refresh();
        },
      }));
    }
    row.append(save, discard);
    return row;
  }

  async function refresh() {
    let recordings = [];
    try {
      recordings = await invoke("recordings_list_recovering");
    } catch {
      // Nothing to offer without the library.
    }
    list.replaceChildren(...recordings.map(item));
    box.hidden = recordings.length === 0;
  }

  return { element: box, refresh };
}
