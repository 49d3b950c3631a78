// The command-table rows of the cloud transfer: object-storage upload, audio cache and network probe.
#include "app/cloud/audio_cache.h"
#include "app/cloud/cloud_states.h"
#include "app/cloud/net_probe.h"
#include "app/cloud/upload_put.h"
#include "app/frame/command.h"
#include "app/storage/commands.h"
#include "store/store.h"

namespace mavren::app {

namespace {

// Gathers what one audio-cache call works with. `global` stays null for lookup and clear, whose
// rows do not ask for the store; if either handler comes to need it, its row must pass it too.
AudioCacheEnv cache_env(std::shared_ptr<SessionSource> offline, std::shared_ptr<store::Store> global = nullptr) {
  AudioCacheEnv env;
  env.session = audio_cache_session_of(std::move(offline));
  env.global = std::move(global);
  return env;
}

}  // namespace

// Each row ties a command name to its handler and then says where each parameter comes from: the
// application, a registered state object or a named JSON argument. These sources stand in the
// order of the handler's parameters, so a change to a signature needs the same change here.
void add_cloud_commands(CommandTable& table) {
  // The whole request sits under the single key "req", while the cancel row takes a bare "taskId".
  // Both rows use the same UploadPutState, which is how a cancel finds the running transfer.
  table.add(async_command("upload_put", &upload_put, app(), state<UploadPutState>("state"), arg<PutRequest>("req")));
  table.add(sync_command("upload_put_cancel", &upload_put_cancel, state<UploadPutState>("state"),
                         arg<std::string>("taskId")));

  table.add(async_command("net_start", &net_start, app(), state<NetState>("state"), arg<std::string>("url")));
  table.add(sync_command("net_status", [](const NetState& s) { return net_status(s); }, state<NetState>("state")));
  table.add(sync_command("net_report_failure", &net_report_failure, state<NetState>("state")));

  // The lambda reorders the arguments, since the handler takes ID, address, cache state and
  // environment. The session source and the store are moved into the environment as shared
  // pointers, so it shares their ownership.
  table.add(async_command(
      "audio_cache_fetch",
      [](std::shared_ptr<SessionSource> offline, AudioCacheState& cache, std::shared_ptr<store::Store> global,
         std::string file_id, std::string url) {
        return download_to_audio_cache(std::move(file_id), std::move(url), cache,
                                       cache_env(std::move(offline), std::move(global)));
      },
      state<SessionSource>("offline"), state<AudioCacheState>("cache"), state<store::Store>("global"),
      arg<std::string>("fileId"), arg<std::string>("url")));
  table.add(async_command(
      "audio_cache_lookup",
      [](std::shared_ptr<SessionSource> offline, const std::string& file_id) {
        return audio_cache_lookup(file_id, cache_env(std::move(offline)));
      },
      state<SessionSource>("offline"), arg<std::string>("fileId")));
  // Status and set_limit are given the global store as well as the session.
  table.add(async_command(
      "audio_cache_status",
      [](std::shared_ptr<SessionSource> offline, std::shared_ptr<store::Store> global) {
        return audio_cache_status(cache_env(std::move(offline), std::move(global)));
      },
      state<SessionSource>("offline"), state<store::Store>("global")));
  table.add(async_command(
      "audio_cache_set_limit",
      [](std::shared_ptr<SessionSource> offline, std::shared_ptr<store::Store> global, std::uint64_t limit) {
        // The limit is counted in bytes; a value below 64MB, such as 1000, is answered with
        // audio_cache.limit_too_small.
        return audio_cache_set_limit(limit, cache_env(std::move(offline), std::move(global)));
      },
      state<SessionSource>("offline"), state<store::Store>("global"), arg<std::uint64_t>("limitBytes")));
  table.add(async_command(
      "audio_cache_clear",
      [](std::shared_ptr<SessionSource> offline) { return audio_cache_clear(cache_env(std::move(offline))); },
      state<SessionSource>("offline")));
}

}  // namespace mavren::app
