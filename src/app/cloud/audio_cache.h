// The audio cache: local copies of the cloud's audio files in the signed-in user's folder, indexed in that
// user's store and kept within a byte budget (the global setting audio_cache.limit_bytes) by deleting the
// least recently used.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/cloud/cloud_states.h"
#include "app/frame/user_agent.h"
#include "app/storage/commands.h"
#include "common/command_error.h"
#include "common/result.h"
#include "store/records.h"
#include "store/store.h"

namespace mavren::app {

class OfflineState;

inline constexpr std::uint64_t kDefaultAudioCacheLimit = 2147483648ull;  // 2 GiB
inline constexpr std::uint64_t kMinAudioCacheLimit = 67108864ull;        // 64 MiB
inline constexpr std::string_view kAudioCacheLimitKey = "audio_cache.limit_bytes";

// What the cache uses of the signed-in user's offline workspace.
struct AudioCacheSession {
  std::filesystem::path user_dir;      // the user's own folder; cache files go in its sub-folder "audio"
  std::shared_ptr<store::Store> store;  // the user's replica store, with the table audio_cache
};

// The open session, or offline.no_user.
using AudioCacheSessionFn = std::function<expected<AudioCacheSession, CommandError>()>;

// The open offline workspace's folder and replica store, read at each call; offline.no_user when none is open.
AudioCacheSessionFn audio_cache_session_of(std::shared_ptr<const OfflineState> offline);

struct AudioCacheEnv {
  AudioCacheSessionFn session;
  std::shared_ptr<store::Store> global;  // holds the budget setting
  UserAgentFn user_agent = &build_user_agent;
  std::function<std::int64_t()> now_secs;  // Unix seconds; unix_now_secs when empty
  // A fetch of an id that is downloading already polls this often, this many times.
  std::chrono::milliseconds poll_interval{200};
  int max_polls = 3000;
  // Download time-outs, so a stalled server cannot hold an id and its waiters for long.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
};

// ---- helpers ----

expected<void, CommandError> validate_file_id(std::string_view id);
std::filesystem::path audio_cache_path(const std::filesystem::path& user_dir, std::string_view id);
std::uint64_t load_audio_cache_limit(store::Store& global);
// Deletes each row's file, in order, ignoring failures; a path outside `audio_dir` is left alone.
void remove_evicted_files(const std::vector<store::AudioCacheEntry>& rows, const std::filesystem::path& audio_dir);
std::int64_t unix_now_secs();

struct AudioCacheStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t limit_bytes = 0;
};

// ---- the commands ----

// The body of audio_cache_fetch. A runtime task; the download and its file and store work run on a thread of
// `state`, and a fetch of an id that is downloading already waits on timers.
asio::awaitable<expected<void, CommandError>> download_to_audio_cache(std::string file_id, std::string url,
                                                                      AudioCacheState& state, AudioCacheEnv env);
// These four make short single store calls (and delete files) on the calling task: their rows give them no
// runtime to hand the work to. Any thread but the main loop.
expected<std::optional<std::string>, CommandError> audio_cache_lookup(const std::string& file_id,
                                                                      const AudioCacheEnv& env);
expected<AudioCacheStatus, CommandError> audio_cache_status(const AudioCacheEnv& env);
expected<void, CommandError> audio_cache_set_limit(std::uint64_t limit, const AudioCacheEnv& env);
expected<void, CommandError> audio_cache_clear(const AudioCacheEnv& env);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_WRITER(app::AudioCacheStatus);
}  // namespace mavren::json
