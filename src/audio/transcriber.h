// The transcriber host: a backend that receives a recording's processed frames while it records and reports
// what it recognises as transcript events. The host subscribes the backend to the session's main bus and
// feeds it on its own thread `transcriber`. Only the built-in backend of kind `null` exists.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "audio/frame_bus.h"
#include "audio/records.h"
#include "common/json.h"
#include "common/result.h"
#include "common/thread.h"

namespace mavren::audio {

// One audio stream a backend will receive.
struct StreamSpec {
  std::uint32_t sample_rate = kSampleRate;
  SourceKind source = SourceKind::mic;
  friend bool operator==(const StreamSpec&, const StreamSpec&) = default;
};

enum class TranscriberConnState : std::uint8_t { connecting = 0, ready = 1, reconnecting = 2, closed = 3 };
std::string_view to_string(TranscriberConnState value);

struct TranscriptPartial {
  SourceKind source = SourceKind::mic;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const TranscriptPartial&, const TranscriptPartial&) = default;
};
struct TranscriptFinal {
  SourceKind source = SourceKind::mic;
  std::string segment_id;
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::string> speaker;
  std::optional<std::string> lang;
  friend bool operator==(const TranscriptFinal&, const TranscriptFinal&) = default;
};
struct TranscriptProgress {
  float ratio = 0.0f;  // a non-finite value is written as null
  friend bool operator==(const TranscriptProgress&, const TranscriptProgress&) = default;
};
struct TranscriptStatus {
  TranscriberConnState status = TranscriberConnState::connecting;
  friend bool operator==(const TranscriptStatus&, const TranscriptStatus&) = default;
};
struct TranscriptError {
  std::string code;
  std::string message;
  friend bool operator==(const TranscriptError&, const TranscriptError&) = default;
};
struct TranscriptDone {
  friend bool operator==(const TranscriptDone&, const TranscriptDone&) = default;
};

// What a backend and the host report. JSON: {"type": ..., then the alternative's members, all written}.
using TranscriptEvent = std::variant<TranscriptPartial, TranscriptFinal, TranscriptProgress, TranscriptStatus,
                                     TranscriptError, TranscriptDone>;

// Receiver of transcript events: shared by the host and the backend, callable from any thread.
using TranscriptSink = std::function<void(TranscriptEvent)>;

enum class TranscribeErrorKind : std::uint8_t { NotImplemented, InvalidState, Connection, Cancelled, Io };

// The error of the transcriber operations. `detail` is the payload text (the kind's name for
// NotImplemented, the text of InvalidState and Connection, the system's text of `io` for Io).
struct TranscribeError {
  TranscribeErrorKind kind = TranscribeErrorKind::Cancelled;
  std::string detail;
  std::error_code io;

  static TranscribeError not_implemented(std::string name) {
    return {TranscribeErrorKind::NotImplemented, std::move(name), {}};
  }
  static TranscribeError invalid_state(std::string what) {
    return {TranscribeErrorKind::InvalidState, std::move(what), {}};
  }
  static TranscribeError connection(std::string what) { return {TranscribeErrorKind::Connection, std::move(what), {}}; }
  static TranscribeError cancelled() { return {TranscribeErrorKind::Cancelled, {}, {}}; }
  static TranscribeError from_io(const std::error_code& error) {
    return {TranscribeErrorKind::Io, error.message(), error};
  }

  // The user-facing text, e.g. "该转写方式尚未实现:" followed by the name.
  std::string display() const;
  // "transcribe.not_implemented", "transcribe.invalid_state", ...
  std::string_view code() const;
};

// A transcription backend. Created on the thread that starts the recording, then used only by the thread
// `transcriber`.
class TranscriberBackend {
 public:
  virtual ~TranscriberBackend() = default;
  // Prepares the backend for the recording's streams and gives it the sink it reports to.
  virtual expected<void, TranscribeError> start(const std::string& recording_id, const std::vector<StreamSpec>& streams,
                                                TranscriptSink sink) = 0;
  // One 10 ms frame of one source, as the main bus delivered it. Must return promptly.
  virtual void push(const AudioFrame& frame) = 0;
  // The audio has ended: the backend reports what it still has, and its end.
  virtual expected<void, TranscribeError> finish() = 0;
};

// The built-in backend: accepts the audio, recognises nothing, reports `done` at the end.
class NullTranscriber final : public TranscriberBackend {
 public:
  // Keeps the sink (replacing one kept before).
  expected<void, TranscribeError> start(const std::string& recording_id, const std::vector<StreamSpec>& streams,
                                        TranscriptSink sink) override;
  void push(const AudioFrame& frame) override;
  // Sends `done` to the kept sink and lets it go; InvalidState "尚未 start" when there is none.
  expected<void, TranscribeError> finish() override;

 private:
  std::optional<TranscriptSink> sink_;
};

// The backend of `kind`; the two realtime kinds are not implemented. Any thread.
expected<std::unique_ptr<TranscriberBackend>, TranscribeError> make_transcriber(TranscriberKind kind);

// Subscribes to `main_bus` (before any frame is published, from the session's bus hook), starts the backend
// and the thread `transcriber` that feeds it every frame until the bus is closed and drained, then finishes
// it; a failing finish reaches the sink as `error` then `done`. Join the thread after the session stopped.
// Errors: the backend's start error; Io when the thread cannot be created. Any thread.
expected<NamedThread, TranscribeError> start_transcriber(AudioBus& main_bus,
                                                         std::unique_ptr<TranscriberBackend> backend,
                                                         const std::string& recording_id,
                                                         const std::vector<StreamSpec>& streams, TranscriptSink sink);

// Body of the thread `transcriber`.
void transcriber_loop(FrameReceiver& frames, TranscriberBackend& backend, const TranscriptSink& sink);

}  // namespace mavren::audio

namespace mavren::json {
MAVREN_JSON_WRITER(audio::TranscriberConnState);
MAVREN_JSON_WRITER(audio::TranscriptEvent);
}  // namespace mavren::json
