// Object-storage upload: a byte range of a recording file sent by PUT to a pre-signed address the page
// supplies, with progress events, and its cancellation by task id.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/cloud/cloud_states.h"
#include "app/frame/user_agent.h"
#include "app/frame/app_handle.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"

namespace mavren::app {

struct PutRequest {
  std::string task_id;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order of the page's object
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct PutResult {
  std::optional<std::string> etag;  // null when absent or not visible ASCII and tab
};

// Chunks handed to the HTTP client are at most this long.
inline constexpr std::size_t kUploadChunkBytes = 256 * 1024;

// What an upload needs of its surroundings; the command fills it from the application.
struct UploadEnv {
  Runtime* runtime = nullptr;  // blocking pool for the file checks
  std::function<expected<std::filesystem::path, CommandError>()> recordings_dir;
  std::function<void(const json::Value& progress)> emit_progress;  // upload://put-progress
  UserAgentFn user_agent;
  const Clock* clock = nullptr;  // monotonic time for the progress rate
};

// The ETag rule: the value as received, or none when it holds a byte outside 0x20..0x7E and tab.
std::optional<std::string> etag_of(const std::optional<std::string>& header);

// "对象存储返回 403 Forbidden:" + the first 300 characters of the body (lossy UTF-8).
std::string object_storage_message(int status, std::string_view body);

// The command. Runs as a runtime task; the transfer itself runs on a thread of `state`.
asio::awaitable<expected<PutResult, CommandError>> upload_put(AppHandle& app, UploadPutState& state, PutRequest req);
asio::awaitable<expected<PutResult, CommandError>> upload_put_with(UploadPutState& state, PutRequest req,
                                                                   UploadEnv env);

// Fires and forgets the handle registered under `task_id`; nothing for an unknown id. Any thread.
void upload_put_cancel(UploadPutState& state, const std::string& task_id);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_READER(app::PutRequest);
MAVREN_JSON_WRITER(app::PutResult);
}  // namespace mavren::json
