// The recording commands of the page: start and stop run on the blocking pool (they block on the engine, the
// disk and the store); pause, resume and the status answer at once on the main thread.
#pragma once
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/recording/recording_state.h"
#include "audio/records.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/result.h"
#include "store/records.h"

namespace mavren::app {

class AppHandle;

// `recording_start` {args}: start_recording; the new id. A failed job: recording.join.
asio::awaitable<expected<std::string, CommandError>> recording_start(AppHandle& app, audio::StartArgs args);
// `recording_stop` {id}: stop_recording; the finished recording. A failed job: recording.join.
asio::awaitable<expected<store::Recording, CommandError>> recording_stop(AppHandle& app, std::string id);
// `recording_pause` / `recording_resume` {id}: only the running recording `id`; null on success.
expected<void, CommandError> recording_pause(RecordingState& state, const std::string& id);
expected<void, CommandError> recording_resume(RecordingState& state, const std::string& id);
// `recording_status` {}: the running recording {sessionId, state, elapsedMs, lost: [{source, sinceMs}]}, or null
// when there is none. What a page loaded in the middle of a recording takes it up from, without listing the
// library, and what tells a page since when a lost source has captured nothing.
std::optional<RunningRecording> recording_status(const RecordingState& state);

}  // namespace mavren::app

namespace mavren::json {
MAVREN_JSON_WRITER(app::RunningRecording);
}  // namespace mavren::json
