/*
 * Feeds a recording's frames from the bus to a transcription backend on a thread of its own, and
 * puts errors and transcript events into codes, user texts and JSON. start_transcriber subscribes,
 * starts the backend on the caller's thread, then hands both to the thread that runs
 * transcriber_loop. Backend and host each hold a copy of the sink; the host uses its copy only
 * when finish fails. Closing the bus ends the loop, so it has to happen before the thread is
 * joined.
 */
#include "audio/transcriber.h"

#include <array>
#include <chrono>
#include <system_error>
#include <type_traits>

namespace mavren::audio {

namespace {

// Indexed by the enum's numeric value, so the order has to follow the enumerators: reconnecting is
// 2 and takes the third entry. The JSON writer below is given the same table.
constexpr std::array<std::string_view, 4> kConnStateNames = {"connecting", "ready", "reconnecting", "closed"};
constexpr std::chrono::milliseconds kTranscriberWait{200};

}  // namespace

std::string_view to_string(TranscriberConnState value) {
  return kConnStateNames[static_cast<std::size_t>(value)];
}

std::string TranscribeError::display() const {
  switch (kind) {
    case TranscribeErrorKind::NotImplemented:
      return "该转写方式尚未实现:" + detail;
    case TranscribeErrorKind::InvalidState:
      return "转写器状态不允许该操作:" + detail;
    case TranscribeErrorKind::Connection:
      return "连接失败:" + detail;
    case TranscribeErrorKind::Cancelled:
      return "已取消";
    case TranscribeErrorKind::Io:
      return "文件读写失败:" + detail;
  }
  // Reached only by a value outside the enumerators; without a default, a compiler can warn when a
  // new kind lacks its case.
  return detail;
}

std::string_view TranscribeError::code() const {
  switch (kind) {
    case TranscribeErrorKind::NotImplemented:
      return "transcribe.not_implemented";
    case TranscribeErrorKind::InvalidState:
      return "transcribe.invalid_state";
    case TranscribeErrorKind::Connection:
      return "transcribe.connection";
    case TranscribeErrorKind::Cancelled:
      return "transcribe.cancelled";
    case TranscribeErrorKind::Io:
      return "transcribe.io";
  }
  return "transcribe.io";
}

expected<void, TranscribeError> NullTranscriber::start(const std::string&, const std::vector<StreamSpec>&,
                                                       TranscriptSink sink) {
  sink_ = std::move(sink);
  return {};
}

void NullTranscriber::push(const AudioFrame&) {}

expected<void, TranscribeError> NullTranscriber::finish() {
  // Empties the member before the call, so a second finish without a new start gets InvalidState
  // and cannot send done twice.
  auto sink = std::exchange(sink_, std::nullopt);
  if (!sink) return make_unexpected(TranscribeError::invalid_state("尚未 start"));
  // A start with an empty function leaves the optional set but nothing to call; finish then
  // succeeds without an event.
  if (*sink) (*sink)(TranscriptDone{});
  return {};
}

expected<std::unique_ptr<TranscriberBackend>, TranscribeError> make_transcriber(TranscriberKind kind) {
  switch (kind) {
    case TranscriberKind::null:
      return std::make_unique<NullTranscriber>();
    case TranscriberKind::online_realtime:
      return make_unexpected(TranscribeError::not_implemented("线上实时转写(WebSocket)"));
    case TranscriberKind::local_realtime:
      return make_unexpected(TranscribeError::not_implemented("本地实时转写(离线模型)"));
  }
  return make_unexpected(TranscribeError::not_implemented(std::string(to_string(kind))));
}

void transcriber_loop(FrameReceiver& frames, TranscriberBackend& backend, const TranscriptSink& sink) {
  for (;;) {
    auto frame = frames.recv_timeout(kTranscriberWait);
    if (frame) {
      backend.push(*frame);
    } else if (frame.error() == RecvError::closed) {
      // Any other error, such as a timeout, only leads to another wait, so a pause in the frames
      // does not end the transcription.
      break;
    }
  }
  // A backend that finishes well is expected to report its own done, so the host adds nothing.
  // After a failure the host sends the error first and done last, so the listener still gets an
  // end.
  if (auto finished = backend.finish(); !finished && sink) {
    sink(TranscriptError{std::string(finished.error().code()), finished.error().display()});
    sink(TranscriptDone{});
  }
}

expected<NamedThread, TranscribeError> start_transcriber(AudioBus& main_bus,
                                                         std::unique_ptr<TranscriberBackend> backend,
                                                         const std::string& recording_id,
                                                         const std::vector<StreamSpec>& streams, TranscriptSink sink) {
  // Subscribed before the session publishes anything, so the backend hears the recording from its start.
  auto frames = std::make_shared<FrameReceiver>(main_bus.subscribe());
  // The sink is copied here because the thread needs it too. On an error the subscription goes
  // away with the local `frames`.
  if (auto started = backend->start(recording_id, streams, sink); !started) return make_unexpected(started.error());
  // Shared ownership makes the closure below copyable, which a move-only pointer would not.
  std::shared_ptr<TranscriberBackend> shared_backend = std::move(backend);
  try {
    return NamedThread("transcriber", [frames, shared_backend, sink = std::move(sink)]() mutable {
      transcriber_loop(*frames, *shared_backend, sink);
      // Released here rather than with the thread object, so a joiner finds them gone.
      shared_backend.reset();
      frames.reset();
      sink = nullptr;
    });
  } catch (const std::system_error& e) {
    return make_unexpected(TranscribeError::from_io(e.code()));
  }
}

}  // namespace mavren::audio

namespace mavren::json {

Value Codec<audio::TranscriberConnState>::write(const audio::TranscriberConnState& value) {
  return write_enum(value, std::span<const std::string_view>(audio::kConnStateNames));
}

Value Codec<audio::TranscriptEvent>::write(const audio::TranscriptEvent& event) {
  // The lambda is compiled once for each alternative, and `if constexpr` discards the branches
  // that name members the alternative lacks.
  return std::visit(
      [](const auto& e) -> Value {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, audio::TranscriptPartial>) {
          return object({{"type", "partial"},
                         {"source", json::write(e.source)},
                         {"text", e.text},
                         {"startMs", json::write(e.start_ms)},
                         {"endMs", json::write(e.end_ms)}});
        } else if constexpr (std::is_same_v<E, audio::TranscriptFinal>) {
          return object({{"type", "final"},
                         {"source", json::write(e.source)},
                         {"segmentId", e.segment_id},
                         {"text", e.text},
                         {"startMs", json::write(e.start_ms)},
                         {"endMs", json::write(e.end_ms)},
                         {"speaker", json::write(e.speaker)},
                         {"lang", json::write(e.lang)}});
        } else if constexpr (std::is_same_v<E, audio::TranscriptProgress>) {
          return object({{"type", "progress"}, {"ratio", json::write(e.ratio)}});
        } else if constexpr (std::is_same_v<E, audio::TranscriptStatus>) {
          return object({{"type", "status"}, {"status", json::write(e.status)}});
        } else if constexpr (std::is_same_v<E, audio::TranscriptError>) {
          return object({{"type", "error"}, {"code", e.code}, {"message", e.message}});
        } else {
          // TranscriptDone lands here by elimination. A new alternative needs its own branch
          // above, or it would compile and be written as done.
          return object({{"type", "done"}});
        }
      },
      event);
}

}  // namespace mavren::json
