// The recording commands of the page: start and stop run on the blocking pool (they block on the engine, the
// disk and the store); pause and resume answer at once on the main thread.
#pragma once
#include <string>

#include <asio/awaitable.hpp>

#include "app/recording/recording_state.h"
#include "audio/records.h"
#include "common/command_error.h"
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

}  // namespace mavren::app
