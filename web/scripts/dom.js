// Small DOM helpers shared by the views: elements, buttons and labelled fields, the message slot that shows
// an action's failure beside its control, and lists that say so when they are empty.
import { errorParts, t } from "./i18n.js";

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function option(value, label) {
  const node = document.createElement("option");
  node.value = value;
  node.textContent = label;
  return node;
}

// A push button (never a form's submit unless made one); `id` is optional.
export function button(text, className = "", id = "") {
  const node = element("button", `button ${className}`.trim(), text);
  node.type = "button";
  if (id) node.id = id;
  return node;
}

// A labelled control: the name above it, or beside a check box.
export function field(text, control) {
  if (control.type === "checkbox") {
    const label = element("label", "check");
    label.append(control, element("span", "", text));
    return label;
  }
  const label = element("label", "field");
  label.append(element("span", "field-name", text), control);
  return label;
}

export function checkbox(id) {
  const node = element("input");
  node.type = "checkbox";
  if (id) node.id = id;
  return node;
}

export function chooser(id, choices) {
  const node = element("select");
  if (id) node.id = id;
  for (const [value, label] of choices) node.append(option(value, label));
  return node;
}

// Where a failure (or a short outcome) is told, next to what caused it. Hidden while empty.
export function messageSlot(className = "", id = "") {
  const node = element("div", `message ${className}`.trim());
  node.setAttribute("role", "alert");
  node.hidden = true;
  if (id) node.id = id;
  return node;
}

// Shows `text` in a message slot as an "error" or an "info"; an empty text clears and hides it. An error can
// be dismissed, and carries `detail` (what the native side said) folded away.
export function say(slot, text, kind = "error", detail = "") {
  slot.replaceChildren();
  slot.dataset.kind = kind;
  slot.hidden = !text;
  if (!text) return;
  slot.append(element("span", "message-text", text));
  if (detail) {
    const more = element("details", "message-detail");
    more.append(element("summary", "", t("message.details")), element("pre", "", detail));
    slot.append(more);
  }
  if (kind === "error") {
    const dismiss = element("button", "message-dismiss", "\u2715");
    dismiss.type = "button";
    dismiss.title = t("message.dismiss");
    dismiss.setAttribute("aria-label", t("message.dismiss"));
    dismiss.addEventListener("click", () => say(slot, ""));
    slot.append(dismiss);
  }
}

// Tells a rejected command in `slot`; `context` as for errorParts. A path that could not be opened or shown
// is offered to copy, to be opened by hand.
export function sayError(slot, error, context) {
  const { text, detail, path } = errorParts(error, context);
  say(slot, text, "error", detail);
  if (!path) return;
  const field = element("input", "message-path");
  field.readOnly = true;
  field.value = path;
  const copy = button(t("message.copy_path"), "small message-copy");
  copy.addEventListener("click", () => {
    field.select();
    const copied = document.execCommand("copy");
    copy.textContent = t(copied ? "message.copied" : "message.copy_path");
  });
  slot.querySelector(".message-text").after(field, copy);
}

// Fills `list` with `render(item)` for each item, or with one line saying `emptyText` when there is none.
export function fillList(list, items, render, emptyText) {
  if (items.length === 0) list.replaceChildren(element("li", "empty", emptyText));
  else list.replaceChildren(...items.map(render));
}

// A file's size for people: kilobytes below one megabyte, else megabytes with one decimal.
export function fileSize(bytes) {
  if (bytes < 1024 * 1024) return t("size.kb", { n: Math.max(1, Math.round(bytes / 1024)) });
  return t("size.mb", { n: (bytes / (1024 * 1024)).toFixed(1) });
}

export function formatDuration(ms) {
  const seconds = Math.floor(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const clock = `${String(minutes % 60).padStart(hours ? 2 : 1, "0")}:${String(seconds % 60).padStart(2, "0")}`;
  return hours ? `${hours}:${clock}` : clock;
}

// A progress bar: `ratio` 0..1, or null for work whose share done is not known.
export function setProgress(bar, ratio) {
  bar.hidden = false;
  if (ratio === null || ratio === undefined || !Number.isFinite(ratio)) bar.removeAttribute("value");
  else bar.value = Math.min(1, Math.max(0, ratio));
}
