/*
 * Connects the recording commands to the code that does the work. Start and stop are wrapped into
 * jobs for `run_blocking`, and the coroutine returns the job's outcome; pause, resume and status
 * go straight to `RecordingState`. The codec turns a status snapshot into JSON.
 */
#include "app/recording/commands.h"

#include <utility>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "app/recording/start.h"
#include "app/recording/stop.h"

namespace mavren::app {

asio::awaitable<expected<std::string, CommandError>> recording_start(AppHandle& app, audio::StartArgs args) {
  // The job owns its arguments but refers to `app`, which must therefore live until the job has
  // finished.
  auto job = [&app, args = std::move(args)] { return start_recording(app, args); };
  co_return co_await run_blocking(app.runtime(), std::move(job), kRecordingJoinCode);
}

asio::awaitable<expected<store::Recording, CommandError>> recording_stop(AppHandle& app, std::string id) {
  auto job = [&app, id = std::move(id)] { return stop_recording(app, id); };
  co_return co_await run_blocking(app.runtime(), std::move(job), kRecordingJoinCode);
}

expected<void, CommandError> recording_pause(RecordingState& state, const std::string& id) {
  return state.pause(id);
}

expected<void, CommandError> recording_resume(RecordingState& state, const std::string& id) {
  return state.resume(id);
}

std::optional<RunningRecording> recording_status(const RecordingState& state) { return state.running(); }

}  // namespace mavren::app

namespace mavren::json {

Value Codec<app::RunningRecording>::write(const app::RunningRecording& r) {
  // Starting from an explicit array keeps `lost` an empty list, not null, when no source is lost.
  Value lost = Value::array();
  for (const auto& source : r.lost) {
    lost.push_back(object({{"source", json::write(source.source)}, {"sinceMs", source.since_ms}}));
  }
  return object({{"sessionId", r.id},
                 {"state", json::write(r.state)},
                 {"elapsedMs", r.elapsed.count()},
                 {"lost", std::move(lost)}});
}

}  // namespace mavren::json
