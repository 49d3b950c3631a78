// The Workspace area: open a user's offline workspace (the signed-in user's, or another by its id), search
// it, list and edit its cached items offline, and follow the outbox of edits waiting for the cloud, with retry
// and discard for the failed ones.
import { button, element, field, fillList, messageSlot, say } from "./dom.js";
import { ACCOUNT_EVENT } from "./account.js";
import { invoke, perform } from "./ipc.js";

function input(id, placeholder) {
  const node = element("input", "workspace-input");
  node.id = id;
  node.placeholder = placeholder;
  return node;
}

export function renderWorkspace(container) {
  const box = element("section", "workspace");
  box.id = "workspace";
  const status = element("p", "meta workspace-status", "No workspace open");
  status.id = "workspace-status";

  const userId = input("workspace-user", "User id");
  const open = button("Open workspace", "", "workspace-open");
  const close = button("Close", "", "workspace-close");
  const opener = element("div", "row");
  opener.append(userId, open, close);
  const notice = messageSlot("", "workspace-notice");

  const query = input("workspace-query", "Search the workspace");
  const searchForm = element("form", "row");
  const go = button("Search", "", "workspace-search");
  go.type = "submit";
  searchForm.append(query, go);
  const searchNotice = messageSlot("", "workspace-search-notice");
  const hits = element("ol", "workspace-hits");
  hits.id = "workspace-hits";

  const kind = input("workspace-kind", "Kind");
  kind.value = "doc";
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
    element("h3", "", "Cached items"), field("Kind", kind), itemsNotice, items,
    element("h3", "", "Waiting to sync"), outboxNotice, outbox,
  );
  box.append(opener, status, notice, workspaceParts);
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
    const edit = button("Edit", "small workspace-edit");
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
      const save = button("Save", "small workspace-save");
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
    const state = entry.state === "failed"
      ? `Sync failed${entry.lastError ? `: ${entry.lastError}` : ""}`
      : "Waiting to sync";
    li.append(element("span", "workspace-entry-text", `${entry.op} ${entry.kind}/${entry.targetId}`),
      element("span", "meta workspace-entry-state", state));
    if (entry.state === "failed") {
      const retry = button("Retry", "small workspace-retry");
      const discard = button("Discard", "small workspace-discard");
      const problem = messageSlot();
      for (const [control, command] of [[retry, "outbox_retry_failed"], [discard, "outbox_discard"]]) {
        control.addEventListener("click", async () => {
          if (await perform(control, problem, () => invoke(command, { seq: entry.seq }))) refresh();
        });
      }
      li.append(retry, discard, problem);
    }
    return li;
  }

  async function refresh() {
    const [rows, entries] = await Promise.all([
      perform(null, itemsNotice, () => invoke("cache_list", { kind: kind.value })),
      perform(null, outboxNotice, () => invoke("outbox_list", {})),
    ]);
    if (rows) fillList(items, rows.value, itemRow, `No cached items of kind "${kind.value}"`);
    if (entries) fillList(outbox, entries.value, entryRow, "Nothing waiting to sync");
  }

  function shown(user) {
    status.textContent = user ? `Workspace of ${user}` : "No workspace open";
    box.dataset.user = user ?? "";
    workspaceParts.hidden = !user;
    hits.replaceChildren();
    say(searchNotice, "");
    if (user) refresh();
  }

  async function openFor(user) {
    const done = await perform(open, notice, () => invoke("offline_open_user", { userId: user }));
    if (!done) return;
    box.dataset.session = done.value;
    shown(user);
  }
  async function closeOpen() {
    if (!(await perform(close, notice, () => invoke("offline_close_user", {})))) return;
    delete box.dataset.session;
    shown(null);
  }
  open.addEventListener("click", () => openFor(userId.value.trim()));
  close.addEventListener("click", closeOpen);
  // Signing in opens the user's own workspace; signing out closes it (and only it).
  let account = null;
  window.addEventListener(ACCOUNT_EVENT, (event) => {
    const previous = account;
    account = event.detail.userId;
    if (account && box.dataset.user !== account) {
      userId.value = account;
      openFor(account);
    } else if (!account && previous && box.dataset.user === previous) {
      closeOpen();
    }
  });
  searchForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const done = await perform(go, searchNotice, () => invoke("search_query", { query: query.value }));
    if (done) fillList(hits, done.value, hitRow, "Nothing found");
    else hits.replaceChildren();
    box.dataset.searched = query.value;
  });
  kind.addEventListener("change", refresh);

  return { refresh };
}
