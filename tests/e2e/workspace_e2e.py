"""End-to-end check of the offline workspace through the page: signing in opens the user's workspace, its replica
is filled through the cache commands and searched from the page's search box, and signing out closes it."""
import os
import sqlite3
import unittest

from shell_e2e import wait_for
from signin_e2e import BrowserClientTest, return_from_provider


class WorkspaceE2E(BrowserClientTest):
    def page(self, script, *args):
        return self.client.session.execute(script, *args)

    def search(self, text):
        self.page("document.getElementById('workspace-query').value = arguments[0];"
                  "delete document.getElementById('workspace').dataset.searched;"
                  "document.getElementById('workspace-search').click()", text)
        wait_for(lambda: self.page("return document.getElementById('workspace').dataset.searched") == text,
                 what="the search answer")
        return self.page("return [...document.querySelectorAll('#workspace-hits li[data-key]')]"
                         ".map((li) => [li.dataset.key, li.textContent])")

    def test_open_fill_search_and_close(self):
        wait_for(lambda: self.page("return !!document.getElementById('workspace')"), what="the workspace view")
        # Nobody signed in: nothing is open, and nothing offers to open a workspace for a typed id.
        self.assertEqual(self.page("return document.getElementById('workspace').dataset.user"), "")
        self.assertFalse(self.page("return !!document.getElementById('workspace-user')"))
        return_from_provider(self.client, self.start_sign_in())
        wait_for(lambda: self.page("return document.getElementById('workspace').dataset.user") == "u-1",
                 what="the workspace to open")
        session_id = self.page("return document.getElementById('workspace').dataset.session")
        self.assertRegex(session_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        users = os.path.join(self.client.data_folder, "users", "u-1")
        self.assertTrue(os.path.isfile(os.path.join(users, "replica.db")))

        items = [
            {"kind": "doc", "id": "zh1", "title": "季度预算会议纪要", "payload": {}},
            {"kind": "doc", "id": "zh2", "title": "产品路线图", "payload": {"pinned": True}},
            {"kind": "doc", "id": "en1", "title": "Weekly sync notes", "payload": {}, "parentId": "f1"},
            {"kind": "http", "id": "h1", "title": "预算 cache", "payload": None},
        ]
        self.assertEqual(self.client.invoke("cache_upsert", {"items": items}), {"ok": None})
        self.assertEqual(self.client.invoke("cache_set_body", {"kind": "doc", "id": "en1",
                                                               "body": "We agreed on the budget for the offline mode."}),
                         {"ok": None})

        self.assertEqual([key for key, _ in self.search("预算")], ["doc/zh1"])
        english = self.search("budget")
        self.assertEqual([key for key, _ in english], ["doc/en1"])
        self.assertIn("We agreed on the budget for the offline mode.", english[0][1])
        self.assertEqual(self.search("nothing like this"), [])

        # The page lists the cached items of the kind chosen among those it found (cached HTTP answers are
        # not the user's items), read anew when the kind is chosen.
        self.assertEqual(self.page("return [...document.getElementById('workspace-kind').options].map((o) => o.value)"),
                         ["doc"])
        self.page("document.getElementById('workspace-kind').dispatchEvent(new Event('change'))")
        listed = wait_for(lambda: self.page("return [...document.querySelectorAll('#workspace-items li[data-id]')]"
                                            ".map((li) => li.dataset.id).sort()") or None, what="the cached items")
        self.assertEqual(listed, ["en1", "zh1", "zh2"])

        # An offline edit of a title: mirrored on the cached item and queued for the cloud.
        self.page("document.querySelector('#workspace-items li[data-id=\"zh2\"] .workspace-edit').click()")
        wait_for(lambda: self.page("return !!document.querySelector('#workspace-items .workspace-edit-title')"),
                 what="the edit form")
        self.page("document.querySelector('#workspace-items .workspace-edit-title').value = '产品路线图 v2';"
                  "document.querySelector('#workspace-items .workspace-save').click()")
        entry = wait_for(lambda: self.page("return [...document.querySelectorAll('#workspace-outbox li[data-seq]')]"
                                           ".map((li) => [li.dataset.seq, li.textContent])") or None,
                         what="the queued edit")
        self.assertEqual(len(entry), 1)
        self.assertIn("Rename · doc/zh2", entry[0][1])
        self.assertEqual(self.client.invoke("cache_get", {"kind": "doc", "id": "zh2"})["ok"]["title"], "产品路线图 v2")
        # The replay failed for good: the page offers to discard it.
        seq = int(entry[0][0])
        self.assertEqual(self.client.invoke("outbox_fail", {"session": session_id, "seq": seq, "error": "409"}),
                         {"ok": None})
        self.page("document.getElementById('workspace-kind').dispatchEvent(new Event('change'))")
        wait_for(lambda: self.page("return !!document.querySelector('#workspace-outbox .workspace-discard')"),
                 what="the discard button")
        self.page("document.querySelector('#workspace-outbox .workspace-discard').click()")
        wait_for(lambda: self.page("return document.querySelectorAll('#workspace-outbox li[data-seq]').length") == 0,
                 what="the outbox to empty")
        self.assertEqual(self.client.invoke("outbox_count"), {"ok": 0})

        # Signing out closes it.
        self.page("document.querySelector('.account-action').click()")
        wait_for(lambda: self.page("return document.getElementById('workspace').dataset.user") == "",
                 what="the workspace to close")
        self.assertEqual(self.client.invoke("search_query", {"query": "预算"}),
                         {"err": {"code": "offline.no_user", "message": "尚未登录,离线副本不可用"}})

    def test_signing_out_and_in_during_a_long_sync_keeps_the_search(self):
        wait_for(lambda: self.page("return !!document.getElementById('workspace')"), what="the workspace view")
        return_from_provider(self.client, self.start_sign_in())
        wait_for(lambda: self.page("return document.getElementById('workspace').dataset.user") == "u-1",
                 what="the workspace to open")
        # A sync of 30,000 items, still being written when the user signs out and straight back in.
        self.page("window.mavren.invoke('cache_upsert', { items: Array.from({ length: 30000 }, (_, i) =>"
                  " ({ kind: 'doc', id: 'n' + i, title: '离线笔记 note' + i, payload: {} })) })"
                  ".then((value) => { window.syncAnswer = { ok: value }; },"
                  " (error) => { window.syncAnswer = { err: error }; })")
        wait_for(lambda: self.client.invoke("cache_get", {"kind": "doc", "id": "n999"}).get("ok"),
                 timeout=60, what="the sync to be under way")
        self.page("document.querySelector('.account-action').click()")
        wait_for(lambda: self.page("return document.getElementById('workspace').dataset.user") == "",
                 what="the workspace to close")
        self.page("document.querySelector('.account-action').click()")
        return_from_provider(self.client, self.opened(3), code="code-2")
        wait_for(lambda: self.page("return document.getElementById('workspace').dataset.user") == "u-1",
                 timeout=60, what="the workspace to open again")
        # The sign-out ended the sync; what it wrote stays in the replica and is found.
        self.assertEqual(wait_for(lambda: self.page("return window.syncAnswer"), what="the sync's answer"),
                         {"err": {"code": "offline.stale_session", "message": "离线会话已切换"}})
        replica = os.path.join(self.client.data_folder, "users", "u-1", "replica.db")
        db = sqlite3.connect(f"file:{replica}?mode=ro", uri=True, timeout=10)
        try:
            written, last = db.execute("SELECT count(*), (SELECT id FROM replica ORDER BY rowid DESC LIMIT 1) "
                                       "FROM replica").fetchone()
        finally:
            db.close()
        self.assertTrue(1000 <= written < 30000, written)
        def last_found():
            hits = self.client.invoke("search_query", {"query": "离线笔记 note" + last[1:], "limit": 100})["ok"]
            return any(hit["id"] == last for hit in hits)
        wait_for(last_found, timeout=60, what="the last synced item in the search")
        self.assertEqual(len(self.client.invoke("search_query", {"query": "离线笔记", "limit": 100})["ok"]), 100)
        # And what the new session syncs is found as well.
        self.assertEqual(self.client.invoke("cache_upsert", {"items": [
            {"kind": "doc", "id": "later", "title": "Signed in again", "payload": {}}]}), {"ok": None})
        self.assertEqual([key for key, _ in self.search("again")], ["doc/later"])


if __name__ == "__main__":
    unittest.main()
