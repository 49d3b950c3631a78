// The offline workspace: open a user's workspace (sign-in will do this once it exists; until then the user id
// is typed here), search it, list and edit its cached items offline, and follow the outbox of edits waiting
// for the cloud, with retry and discard for the failed ones.
import { element } from "./dom.js";
import { describeError, invoke } from "./ipc.js";

function button(id, className, text) {
  const node = element("button", `button small ${className}`, text);
  node.type = "button";
  if (id) node.id = id;
  return node;
}

function input(id, placeholder) {
  const node = element("input", "workspace-input");
  node.id = id;
  node.placeholder = placeholder;
  return node;
}

export function renderWorkspace(parent) {
  const box = element("section", "workspace");
  box.id = "workspace";
  const notice = element("p", "notice");
  notice.id = "workspace-notice";
  const status = element("p", "workspace-status", "No workspace open");
  status.id = "workspace-status";

  const userId = input("workspace-user", "User id");
  const open = button("workspace-open", "", "Open workspace");
  const close = button("workspace-close", "", "Close");
  const opener = element("div", "workspace-row");
  opener.append(userId, open, close);

  const query = input("workspace-query", "Search the workspace");
  const searchForm = element("form", "workspace-row");
  const go = button("workspace-search", "", "Search");
  go.type = "submit";
  searchForm.append(query, go);
  const hits = element("ol", "workspace-hits");
  hits.id = "workspace-hits";

  const kind = input("workspace-kind", "Kind");
  kind.value = "doc";
  const items = element("ul", "workspace-items");
  items.id = "workspace-items";
  const outbox = element("ul", "workspace-outbox");
  outbox.id = "workspace-outbox";

  const workspaceParts = element("div", "workspace-parts");
  workspaceParts.hidden = true;
  workspaceParts.append(
    searchForm, hits,
    element("h3", "section-title", "Cached items"), kind, items,
    element("h3", "section-title", "Waiting to sync"), outbox,
  );
  box.append(element("h2", "section-title", "Offline workspace"), opener, status, notice, workspaceParts);
  parent.append(box);

  const fail = (error) => { notice.textContent = describeError(error); };

  async function run(command, args) {
    notice.textContent = "";
    try {
      return await invoke(command, args);
    } catch (error) {
      fail(error);
      throw error;
    }
  }

  function hitRow(hit) {
    const row = element("li", "workspace-hit");
    row.dataset.key = `${hit.kind}/${hit.id}`;
    row.append(element("span", "workspace-hit-title", hit.title || hit.id));
    if (hit.snippet) row.append(element("span", "workspace-hit-snippet", hit.snippet));
    return row;
  }

  function itemRow(row) {
    const li = element("li", "workspace-item");
    li.dataset.id = row.id;
    const title = element("span", "workspace-item-title", row.title || row.id);
    const edit = button(null, "workspace-edit", "Edit");
    li.append(title, edit);
    edit.addEventListener("click", async () => {
      let full = row;
      try {
        full = (await run("cache_get", { kind: row.kind, id: row.id })) || row;
      } catch {
        return;
      }
      const form = element("form", "workspace-edit-form");
      const titleField = element("input", "workspace-edit-title");
      titleField.value = full.title;
      const bodyField = element("textarea", "workspace-edit-body");
      bodyField.value = full.body ?? "";
      const save = button(null, "workspace-save", "Save");
      save.type = "submit";
      form.append(titleField, bodyField, save);
      li.replaceChildren(form);
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        save.disabled = true;
        try {
          if (titleField.value !== full.title) {
            await run("outbox_push", { kind: row.kind, targetId: row.id, op: "rename", payload: { title: titleField.value } });
          }
          if (bodyField.value !== (full.body ?? "")) {
            await run("cache_set_body", { kind: row.kind, id: row.id, body: bodyField.value });
            await run("outbox_push", { kind: row.kind, targetId: row.id, op: "edit_body", payload: { body: bodyField.value } });
          }
        } catch {
          // shown in the notice
        }
        refresh();
      });
    });
    return li;
  }

  function entryRow(entry) {
    const li = element("li", `workspace-entry ${entry.state}`);
    li.dataset.seq = String(entry.seq);
    li.append(element("span", "workspace-entry-text", `${entry.op} ${entry.kind}/${entry.targetId}`),
      element("span", "workspace-entry-state", entry.state === "failed" ? `failed: ${entry.lastError ?? ""}` : "pending"));
    if (entry.state === "failed") {
      const retry = button(null, "workspace-retry", "Retry");
      const discard = button(null, "workspace-discard", "Discard");
      retry.addEventListener("click", () => run("outbox_retry_failed", { seq: entry.seq }).finally(refresh));
      discard.addEventListener("click", () => run("outbox_discard", { seq: entry.seq }).finally(refresh));
      li.append(retry, discard);
    }
    return li;
  }

  async function refresh() {
    try {
      const [rows, entries] = await Promise.all([
        invoke("cache_list", { kind: kind.value }),
        invoke("outbox_list", {}),
      ]);
      items.replaceChildren(...rows.map(itemRow));
      outbox.replaceChildren(...entries.map(entryRow));
    } catch (error) {
      fail(error);
    }
  }

  function shown(user) {
    status.textContent = user ? `Workspace of ${user}` : "No workspace open";
    box.dataset.user = user ?? "";
    workspaceParts.hidden = !user;
    hits.replaceChildren();
    if (user) refresh();
  }

  open.addEventListener("click", async () => {
    try {
      box.dataset.session = await run("offline_open_user", { userId: userId.value.trim() });
      shown(userId.value.trim());
    } catch {
      // shown in the notice
    }
  });
  close.addEventListener("click", async () => {
    try {
      await run("offline_close_user", {});
    } catch {
      return;
    }
    delete box.dataset.session;
    shown(null);
  });
  searchForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const found = await run("search_query", { query: query.value });
      hits.replaceChildren(...found.map(hitRow));
      box.dataset.searched = query.value;
    } catch {
      hits.replaceChildren();
    }
  });
  kind.addEventListener("change", refresh);

  return { refresh };
}
