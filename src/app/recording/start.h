// The one road by which a recording begins: the page's `recording_start`, the shell's toggle and meeting
// detection's automatic start all call start_recording. Also the recording's id, default title and clock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/recording/recording_state.h"
#include "audio/frame_bus.h"
#include "audio/records.h"
#include "audio/transcriber.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"

namespace mavren::app {

class AppHandle;

// Takes the transition guard, checks that nothing runs, finds the owner and the meeting title, makes the id
// and folder, prepares the transcriber, starts the engine's session and inserts the row; only then is the
// recording registered. Answers the new id. Uses the registered RecordingState and store::Store. Blocks
// (engine start, process scan, store write): never on the main thread. Errors: recording.busy,
// recording.already_running, app.no_data_dir, transcribe.*, audio.*, store.* (the session is stopped again
// and the folder left on disk when the row cannot be inserted).
expected<std::string, CommandError> start_recording(AppHandle& app, const audio::StartArgs& args);

// The local date and time "%Y-%m-%d %H:%M", e.g. "2024-05-01 14:03". Any thread.
std::string default_recording_title(const Clock& clock = *system_clock());

// Milliseconds since 1970-01-01 00:00 UTC, rounded down. Any thread.
std::int64_t now_unix_ms();

// A random version-4 UUID in its 36-character lower-case hyphenated form. Any thread.
std::string new_recording_id();

// The sources a transcriber of `mode` receives, each at 16 kHz: mic; system; mic then system.
std::vector<audio::StreamSpec> transcriber_streams(audio::RecordingMode mode);

// What the transcriber hook works with. The pending backend is taken out by the hook's first run.
struct TranscriberHookContext {
  AppHandle* app = nullptr;
  std::string recording_id;
  std::vector<audio::StreamSpec> streams;
  std::shared_ptr<TranscriberSlot> slot;
  std::mutex pending_mutex;  // guards pending
  std::unique_ptr<audio::TranscriberBackend> pending;
};

// Starts the transcriber on the session's main bus, forwarding its events as "transcript://<id>", and puts
// its thread in the slot. A failure is logged and the recording goes on without it. Run by the engine once,
// on the starting thread.
void start_transcriber_hook(TranscriberHookContext& context, audio::AudioBus& main_bus);

}  // namespace mavren::app
