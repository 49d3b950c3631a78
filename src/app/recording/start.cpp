#include "app/recording/start.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "app/frame/app_handle.h"
#include "app/frame/folders.h"
#include "app/recording/session_events.h"
#include "app/storage/commands.h"
#include "common/log.h"
#include "common/text.h"
#include "meeting/records.h"
#include "store/store.h"

namespace mavren::app {
namespace {

constexpr std::string_view kLogTarget = "mavren_client_lib::audio_commands";

// Only when meeting detection is stored as enabled; an absent or unreadable setting means no lookup, and
// nothing here can fail the start.
std::optional<std::string> meeting_title(AppHandle& app, store::Store& store, const RecordingHooks& hooks) {
  auto config = store.get_setting<meeting::MeetingConfig>("meeting.config");
  if (!config || !*config || !(*config)->enabled || !hooks.detect_meeting_title) return std::nullopt;
  return hooks.detect_meeting_title(app, store);
}

}  // namespace

std::int64_t now_unix_ms() { return system_clock()->wall_ms(); }

std::string default_recording_title(const Clock& clock) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.wall());
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, length);
}

std::string new_recording_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    // getrandom only fails before the entropy pool is ready (it then blocks) or on a signal: try again.
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text, 36);
}

std::vector<audio::StreamSpec> transcriber_streams(audio::RecordingMode mode) {
  using audio::SourceKind;
  switch (mode) {
    case audio::RecordingMode::mic:
      return {{audio::kSampleRate, SourceKind::mic}};
    case audio::RecordingMode::system:
      return {{audio::kSampleRate, SourceKind::system}};
    case audio::RecordingMode::both:
      break;
  }
  return {{audio::kSampleRate, SourceKind::mic}, {audio::kSampleRate, SourceKind::system}};
}

void start_transcriber_hook(TranscriberHookContext& context, audio::AudioBus& main_bus) {
  std::unique_ptr<audio::TranscriberBackend> backend;
  {
    std::lock_guard lock(context.pending_mutex);
    backend = std::move(context.pending);
  }
  if (!backend) return;
  AppHandle* app = context.app;
  audio::TranscriptSink sink = [app, event = "transcript://" + context.recording_id](audio::TranscriptEvent e) {
    app->emit(event, json::write(e));
  };
  auto thread = audio::start_transcriber(main_bus, std::move(backend), context.recording_id, context.streams,
                                         std::move(sink));
  if (!thread) {
    logger(kLogTarget)->warn("无法启动转写器:{}", thread.error().display());
    return;
  }
  std::lock_guard lock(context.slot->mutex);
  context.slot->thread = std::move(*thread);  // the hook runs once per session: the slot is empty
}

expected<std::string, CommandError> start_recording(AppHandle& app, const audio::StartArgs& args) {
  auto state = app.state<RecordingState>();
  auto transition = state->begin_transition();
  if (!transition) return unexpected(std::move(transition.error()));
  if (state->has_active()) return unexpected(CommandError::make("recording.already_running", "已有录音在进行"));

  auto store = app.state<store::Store>();
  const RecordingHooks& hooks = *state->hooks();
  // The signed-in user owns the new recording; nobody when no offline workspace is open.
  const auto session = app.states().try_get<SessionSource>();
  const std::optional<std::string> owner = session ? session->current_user_id() : std::nullopt;
  std::optional<std::string> title = meeting_title(app, *store, hooks);

  std::string id = new_recording_id();
  auto recordings = recordings_dir(app);
  if (!recordings) return unexpected(std::move(recordings.error()));
  const std::filesystem::path folder = *recordings / id;

  std::unique_ptr<audio::TranscriberBackend> backend;
  if (args.transcriber) {
    auto made = audio::make_transcriber(*args.transcriber);
    if (!made) return unexpected(CommandError::make(std::string(made.error().code()), made.error().display()));
    backend = std::move(*made);
  }

  auto slot = std::make_shared<TranscriberSlot>();
  EngineConfig config;
  if (backend) {
    auto context = std::make_shared<TranscriberHookContext>();
    context->app = &app;
    context->recording_id = id;
    context->streams = transcriber_streams(args.mode);
    context->slot = slot;
    context->pending = std::move(backend);
    config.hooks.push_back([context](audio::AudioBus& bus) { start_transcriber_hook(*context, bus); });
  }
  config.folder = folder;
  config.mic_device_id = args.mic_device_id;
  config.output_device_id = args.output_device_id;
  const audio::EventSink sink = make_session_sink(app, state->hooks(), id);
  config.sink = sink;
  config.processing = args.processing.value_or(audio::ProcessingOptions{});
  config.mode = args.mode;

  auto running = state->engine().start(std::move(config));
  if (!running) {
    // The engine reported `starting` and stops there: the page, the tray and the widget would keep showing
    // a recording under way (and the tray's "stop" would start one) unless told that nothing runs.
    sink(audio::StateEvent{audio::SessionState::idle});
    // A transcriber the hook started before the engine gave up is not waited for either.
    state->retire_transcriber(*slot);
    return unexpected(audio::audio_error_to_command_error(running.error()));
  }

  if (!title) title = default_recording_title(state->clock());
  const store::NewRecording row{id, *title, std::string(audio::to_string(args.mode)),
                                text::lossy_utf8(folder.string()), state->clock().wall_ms()};
  if (auto inserted = store->insert_recording(row, owner); !inserted) {
    // The folder and what the engine wrote stay; no row refers to them. A transcriber ends by itself once
    // the stopped session's bus closes.
    (void)(*running)->stop();
    state->retire_transcriber(*slot);
    return unexpected(store::store_error_to_command_error(inserted.error()));
  }
  state->register_active(ActiveRecording{id, std::move(slot), std::move(*running)});
  return id;
}

}  // namespace mavren::app
