// The rows of the offline workspace: opening, closing and clearing it, the replica cache, the outbox and
// the search over it.
#include "app/frame/command.h"
#include "app/frame/command_rows.h"
#include "app/offline/commands.h"

namespace mavren::app {

// Fills the given table with the commands of the offline workspace. A row pairs a command key with
// its handler and then lists where the handler's parameters come from, in parameter order: app(),
// a registered state, or a named argument of the call. Every row binds the same OfflineState, so
// the user, cache, outbox and search commands all work on one shared object. The quoted keys and
// argument names are what a caller has to use, so renaming one here means changing the callers
// with it.
void add_offline_commands(CommandTable& table) {
  using Text = std::string;
  using OptText = std::optional<std::string>;
  // Closing takes no user id and works on the state alone. It is the one row here made with
  // sync_command; the others go through async_command.
  table.add(sync_command("offline_close_user", &offline_close_user, state<OfflineState>("state")));
  // Opening is the only row that also binds store::Store, next to the per-workspace OfflineState.
  // The two states are told apart by type and by label, so keep their order in step with the
  // handler's parameters.
  table.add(async_command("offline_open_user", &offline_open_user, app(), state<OfflineState>("state"),
                          state<store::Store>("global"), arg<Text>("userId")));
  table.add(async_command("offline_clear_user", &offline_clear_user, app(), state<OfflineState>("state"),
                          arg<Text>("userId")));

  // The parent is optional, so the handler has to cope with a list request that names a kind only.
  table.add(async_command("cache_list", &cache_list, state<OfflineState>("state"), arg<Text>("kind"),
                          arg<OptText>("parentId")));
  table.add(async_command("cache_get", &cache_get, state<OfflineState>("state"), arg<Text>("kind"), arg<Text>("id"),
                          arg<OptText>("owner")));
  table.add(async_command("cache_set_body", &cache_set_body, state<OfflineState>("state"), arg<Text>("kind"),
                          arg<Text>("id"), arg<Text>("body"), arg<OptText>("owner")));
  // Takes a whole vector of items with one optional owner beside it, so the owner is given once
  // per call and not per item.
  table.add(async_command("cache_upsert", &cache_upsert, state<OfflineState>("state"),
                          arg<std::vector<store::ReplicaItem>>("items"), arg<OptText>("owner")));
  table.add(async_command("cache_delete", &cache_delete, state<OfflineState>("state"), arg<Text>("kind"),
                          arg<Text>("id"), arg<OptText>("owner")));
  table.add(async_command("cache_reconcile", &cache_reconcile, state<OfflineState>("state"), arg<Text>("kind"),
                          arg<OptText>("parentId"), arg<std::vector<std::string>>("remoteIds")));
  table.add(async_command("cache_list_deleted", &cache_list_deleted, state<OfflineState>("state"), arg<Text>("kind")));

  // The payload is bound as a raw json::Value, so its shape is not checked by this row.
  table.add(async_command("outbox_push", &outbox_push, state<OfflineState>("state"), arg<Text>("kind"),
                          arg<Text>("targetId"), arg<Text>("op"), arg<json::Value>("payload"), arg<OptText>("owner")));
  table.add(async_command("outbox_next_due", &outbox_next_due, state<OfflineState>("state"), arg<Text>("session")));
  // Completing, failing and retrying an entry take the session as well as the seq, as
  // outbox_next_due does. The rows from outbox_retry_failed on do without a session.
  table.add(async_command("outbox_complete", &outbox_complete, state<OfflineState>("state"), arg<Text>("session"),
                          arg<int64_t>("seq")));
  table.add(async_command("outbox_fail", &outbox_fail, state<OfflineState>("state"), arg<Text>("session"),
                          arg<int64_t>("seq"), arg<Text>("error")));
  table.add(async_command("outbox_retry", &outbox_retry, state<OfflineState>("state"), arg<Text>("session"),
                          arg<int64_t>("seq"), arg<Text>("error")));
  table.add(
      async_command("outbox_retry_failed", &outbox_retry_failed, state<OfflineState>("state"), arg<int64_t>("seq")));
  table.add(async_command("outbox_discard", &outbox_discard, state<OfflineState>("state"), arg<int64_t>("seq")));
  table.add(async_command("outbox_list", &outbox_list, state<OfflineState>("state"), arg<OptText>("owner")));
  table.add(async_command("outbox_list_failed", &outbox_list_failed, state<OfflineState>("state")));
  table.add(async_command("outbox_count", &outbox_count, state<OfflineState>("state")));

  // The limit is optional and unsigned; a call without one leaves the choice to the handler.
  table.add(async_command("search_query", &search_query, state<OfflineState>("state"), arg<Text>("query"),
                          arg<std::optional<uint64_t>>("limit")));
  table.add(async_command("search_rebuild", &search_rebuild, state<OfflineState>("state")));
}

}  // namespace mavren::app
