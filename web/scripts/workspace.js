// The Workspace area: the signed-in user's offline workspace, opened at sign-in and closed at sign-out:
// search it, browse its cached items by kind and edit them offline, and follow the outbox of edits waiting
// for the cloud, with retry and discard for the failed ones.
import { button, chooser, element, field, fillList, messageSlot, option, say } from "./dom.js";
import { ACCOUNT_EVENT } from "./account.js";
import { t } from "./i18n.js";
import { invoke, perform } from "./ipc.js";

// Cached responses of the page's own HTTP client share the replica; they are not the user's items.
const HIDDEN_KINDS = new Set(["http"]);

function input(id, placeholder) {
  const node = element("input", "workspace-input");
  node.id = id;
  node.placeholder = placeholder;
  return node;
}

export function renderWorkspace(container) {
  const box = element("section", "workspace");
  box.id = "workspace";
  const status = element("p", "workspace-status");
  status.id = "workspace-status";
  const benefit = element("p", "hint workspace-benefit", t("workspace.benefit"));
  const notice = messageSlot("", "workspace-notice");

  const query = input("workspace-query", t("workspace.search_placeholder"));
  const searchForm = element("form", "row");
  const go = button(t("workspace.search"), "", "workspace-search");
  go.type = "submit";
  searchForm.append(query, go);
  const searchNotice = messageSlot("", "workspace-search-notice");
  const hits = element("ol", "workspace-hits");
  hits.id = "workspace-hits";

  const kind = chooser("workspace-kind", []);
  const items = element("ul", "workspace-items");
  items.id = "workspace-items";
  const itemsNotice = messageSlot();
  const outbox = element("ul", "workspace-outbox");
  outbox.id = "workspace-outbox";
  const outboxNotice = messageSlot();

  const workspaceParts = element("div", "workspace-parts");
  workspaceParts.hidden = true;
  workspaceParts.append(
    searchForm, searchNotice, hits,
    element("h3", "", t("workspace.items")), field(t("workspace.kind"), kind), itemsNotice, items,
    element("h3", "", t("workspace.outbox")), outboxNotice, outbox,
  );
  box.append(status, benefit, notice, workspaceParts);
  container.append(box);

  function hitRow(hit) {
    const row = element("li", "workspace-hit");
    row.dataset.key = `${hit.kind}/${hit.id}`;
    row.append(element("span", "workspace-hit-title", hit.title || hit.id));
    if (hit.snippet) row.append(element("span", "meta workspace-hit-snippet", hit.snippet));
    return row;
  }

  function itemRow(row) {
    const li = element("li", "workspace-item");
    li.dataset.id = row.id;
    const title = element("span", "workspace-item-title", row.title || row.id);
    const edit = button(t("common.edit"), "small workspace-edit");
    const problem = messageSlot();
    li.append(title, edit, problem);
    edit.addEventListener("click", async () => {
      const got = await perform(edit, problem, () => invoke("cache_get", { kind: row.kind, id: row.id }));
      if (!got) return;
      const full = got.value || row;
      const form = element("form", "workspace-edit-form");
      const titleField = element("input", "workspace-edit-title");
      titleField.value = full.title;
      const bodyField = element("textarea", "workspace-edit-body");
      bodyField.value = full.body ?? "";
      const save = button(t("common.save"), "small workspace-save");
      save.type = "submit";
      form.append(titleField, bodyField, save, problem);
      li.replaceChildren(form);
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        const saved = await perform(save, problem, async () => {
          if (titleField.value !== full.title) {
            await invoke("outbox_push", { kind: row.kind, targetId: row.id, op: "rename", payload: { title: titleField.value } });
          }
          if (bodyField.value !== (full.body ?? "")) {
            await invoke("cache_set_body", { kind: row.kind, id: row.id, body: bodyField.value });
            await invoke("outbox_push", { kind: row.kind, targetId: row.id, op: "edit_body", payload: { body: bodyField.value } });
          }
        });
        if (saved) refresh();
      });
    });
    return li;
  }

  function entryRow(entry) {
    const li = element("li", `workspace-entry ${entry.state}`);
    li.dataset.seq = String(entry.seq);
    const state = element("span", "meta workspace-entry-state",
      t(entry.state === "failed" ? "workspace.sync_failed" : "workspace.waiting"));
    if (entry.state === "failed" && entry.lastError) state.title = entry.lastError;
    const op = t(`workspace.op.${entry.op}`);
    li.append(element("span", "workspace-entry-text",
      `${op.startsWith("workspace.op.") ? entry.op : op} · ${entry.kind}/${entry.targetId}`), state);
    if (entry.state === "failed") {
      const retry = button(t("common.retry"), "small workspace-retry");
      const discard = button(t("common.discard"), "small workspace-discard");
      const problem = messageSlot();
      for (const [control, command] of [[retry, "outbox_retry_failed"], [discard, "outbox_discard"]]) {
        control.addEventListener("click", async () => {
          if (await perform(control, problem, () => invoke(command, { seq: entry.seq }))) refresh();
        });
      }
      li.append(retry, discard, problem);
    }
    // The service's own words, when it gave any, below the entry.
    if (entry.state === "failed" && entry.lastError) {
      const more = element("details", "message-detail workspace-entry-detail");
      more.append(element("summary", "", t("message.details")), element("pre", "", entry.lastError));
      li.append(more);
    }
    return li;
  }

  // The kinds of the items seen so far in this workspace (lists, search hits, the outbox), offered to browse.
  const kinds = new Set();
  function learnKinds(list) {
    let added = false;
    for (const entry of list) {
      const name = entry && entry.kind;
      if (!name || HIDDEN_KINDS.has(name) || kinds.has(name)) continue;
      kinds.add(name);
      added = true;
    }
    if (!added) return;
    const chosen = kind.value;
    kind.replaceChildren(...[...kinds].sort().map((name) => option(name, name)));
    kind.value = kinds.has(chosen) ? chosen : kind.options[0].value;
    kind.disabled = false;
  }

  async function refresh() {
    const entries = await perform(null, outboxNotice, () => invoke("outbox_list", {}));
    if (entries) {
      learnKinds(entries.value);
      fillList(outbox, entries.value, entryRow, t("workspace.outbox_empty"));
    }
    if (!kind.value) {
      kind.disabled = true;
      items.replaceChildren(element("li", "empty", t("workspace.no_items")));
      return;
    }
    const rows = await perform(null, itemsNotice, () => invoke("cache_list", { kind: kind.value }));
    if (rows) fillList(items, rows.value, itemRow, t("workspace.items_empty", { kind: kind.value }));
  }

  function shown(user) {
    status.textContent = user ? t("workspace.open") : t("workspace.closed");
    box.dataset.user = user ?? "";
    workspaceParts.hidden = !user;
    benefit.hidden = Boolean(user);
    hits.replaceChildren();
    say(searchNotice, "");
    kinds.clear();
    kind.replaceChildren();
    if (user) refresh();
  }

  async function openFor(user) {
    const done = await perform(null, notice, () => invoke("offline_open_user", { userId: user }));
    if (!done) return;
    box.dataset.session = done.value;
    shown(user);
  }
  async function closeOpen() {
    if (!(await perform(null, notice, () => invoke("offline_close_user", {})))) return;
    delete box.dataset.session;
    shown(null);
  }
  // Signing in opens the user's own workspace; signing out closes it. Nothing else opens one.
  window.addEventListener(ACCOUNT_EVENT, (event) => {
    const account = event.detail.userId;
    if (account && box.dataset.user !== account) openFor(account);
    else if (!account && box.dataset.user) closeOpen();
  });
  searchForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const done = await perform(go, searchNotice, () => invoke("search_query", { query: query.value }));
    if (done) {
      learnKinds(done.value);
      fillList(hits, done.value, hitRow, t("workspace.nothing_found"));
    } else {
      hits.replaceChildren();
    }
    box.dataset.searched = query.value;
  });
  query.addEventListener("input", () => say(searchNotice, ""));
  kind.addEventListener("change", refresh);

  shown(null);
  return { refresh: () => (box.dataset.user ? refresh() : undefined) };
}
