// The records that cross the audio engine's boundary: the start request and its stored defaults, source and
// device kinds, the session's state and events, device and system-audio records, and the engine's error.
// All are plain values: copy or move them between threads freely.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/command_error.h"
#include "common/json.h"

namespace mavren::audio {

// The numeric values are the in-memory order (mic before system wherever sources are ordered).
enum class SourceKind : std::uint8_t { mic = 0, system = 1 };
// Start requests accept only these three; the store's fourth mode `import` is not a RecordingMode.
enum class RecordingMode : std::uint8_t { mic = 0, system = 1, both = 2 };
enum class NoiseLevel : std::uint8_t { low = 0, moderate = 1, high = 2, very_high = 3 };
// `null` is the built-in backend (JSON "null"); "no transcriber" is an empty optional.
enum class TranscriberKind : std::uint8_t { null = 0, online_realtime = 1, local_realtime = 2 };
enum class SessionState : std::uint8_t { idle = 0, starting = 1, recording = 2, paused = 3, stopping = 4 };
enum class DeviceKind : std::uint8_t { input = 0, output = 1 };
enum class UnsupportedReason : std::uint8_t { MacOsTooOld = 0, NotImplemented = 1, NoLoopbackSource = 2 };

// The JSON strings ("mic", "very_high", "no_loopback_source", ...).
std::string_view to_string(SourceKind value);
std::string_view to_string(RecordingMode value);
std::string_view to_string(NoiseLevel value);
std::string_view to_string(TranscriberKind value);
std::string_view to_string(SessionState value);
std::string_view to_string(DeviceKind value);
std::string_view to_string(UnsupportedReason value);
// The name shown inside error texts: "MacOsTooOld", "NotImplemented", "NoLoopbackSource".
std::string_view display_name(UnsupportedReason value);

// Voice-processing choice for one source. The default-constructed value is "everything off".
struct SourceProcessing {
  bool echo_cancel = false;
  std::optional<NoiseLevel> noise_suppression;  // none: no noise suppression
  bool auto_gain = false;
  bool high_pass = false;

  friend bool operator==(const SourceProcessing&, const SourceProcessing&) = default;
};

// Voice-processing choices of a recording. The default-constructed value is the default that a start
// request without `processing` gets; a request that carries options carries all of them (nothing merged).
struct ProcessingOptions {
  SourceProcessing mic{true, NoiseLevel::moderate, true, true};
  SourceProcessing system{};
  std::int32_t echo_delay_hint_ms = 60;  // any i32 is accepted; the engine clamps it to 0..500

  friend bool operator==(const ProcessingOptions&, const ProcessingOptions&) = default;
};

// The request to start a recording (argument "args" of `recording_start`).
struct StartArgs {
  RecordingMode mode = RecordingMode::both;
  std::optional<std::string> mic_device_id;     // none: the default input device
  std::optional<std::string> output_device_id;  // none: the default output device
  std::optional<ProcessingOptions> processing;  // none: ProcessingOptions{}
  std::optional<TranscriberKind> transcriber;   // none: no transcriber

  friend bool operator==(const StartArgs&, const StartArgs&) = default;
};

// The setting "recording.defaults": what a recording started by the shell or by meeting detection uses.
// Every field may be none; a stored "transcriber" is ignored like any unknown key.
struct StoredDefaults {
  std::optional<RecordingMode> mode;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> output_device_id;
  std::optional<ProcessingOptions> processing;

  friend bool operator==(const StoredDefaults&, const StoredDefaults&) = default;
};

// What a running session reports to its EventSink. JSON: {"type": ..., then the alternative's members}.
struct StateEvent {
  SessionState state;
  friend bool operator==(const StateEvent&, const StateEvent&) = default;
};
// rms and peak on the float sample scale (full scale 1.0); a non-finite value is written as null.
struct LevelEvent {
  SourceKind source;
  float rms;
  float peak;
  friend bool operator==(const LevelEvent&, const LevelEvent&) = default;
};
struct SourceSilentEvent {
  SourceKind source;
  friend bool operator==(const SourceSilentEvent&, const SourceSilentEvent&) = default;
};
struct SourceFailedEvent {
  SourceKind source;
  std::string message;
  friend bool operator==(const SourceFailedEvent&, const SourceFailedEvent&) = default;
};
struct SourceRecoveredEvent {
  SourceKind source;
  friend bool operator==(const SourceRecoveredEvent&, const SourceRecoveredEvent&) = default;
};
struct SourceLostEvent {
  SourceKind source;
  friend bool operator==(const SourceLostEvent&, const SourceLostEvent&) = default;
};
// The writer could not write to the source's track (a full disk, a lost drive); `message` is the I/O
// error's display text. The writer ends with that error; the recording is to be stopped.
struct TrackFailedEvent {
  SourceKind source;
  std::string message;
  friend bool operator==(const TrackFailedEvent&, const TrackFailedEvent&) = default;
};
using SessionEvent = std::variant<StateEvent, LevelEvent, SourceSilentEvent, SourceFailedEvent, SourceRecoveredEvent,
                                  SourceLostEvent, TrackFailedEvent>;

// The event's "type": "state", "level", "source_silent", "source_failed", "source_recovered", "source_lost",
// "track_failed".
std::string_view event_type(const SessionEvent& event);

// Receiver of a session's events. It is called from the session's caller (state events), the writer thread
// (level, silence and track failures) and the supervisor threads (source events), possibly at the same time: it must be
// safe to call concurrently and must return promptly. Copies share whatever the callable captures.
using EventSink = std::function<void(SessionEvent)>;

// One audio device as the page lists it.
struct AudioDeviceInfo {
  std::string id;  // what micDeviceId / outputDeviceId take
  std::string name;
  DeviceKind kind = DeviceKind::input;
  bool is_default = false;

  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

// Whether system sound can be recorded here.
struct SystemAudioSupport {
  bool available = false;
  std::optional<UnsupportedReason> reason;

  friend bool operator==(const SystemAudioSupport&, const SystemAudioSupport&) = default;
};

// The engine's error kinds, in their order.
enum class AudioErrorKind : std::uint8_t { NoDevice, Unsupported, Device, NoData, Io, InvalidState };

// The engine's error. `detail` is the payload text (the device for NoDevice, the layer's message for
// Device, what was not allowed for InvalidState, the system's text of `io` for Io); `reason` is the payload
// of Unsupported.
struct AudioError {
  AudioErrorKind kind = AudioErrorKind::NoData;
  std::string detail;
  UnsupportedReason reason = UnsupportedReason::NotImplemented;
  std::error_code io;

  static AudioError no_device(std::string device) { return {AudioErrorKind::NoDevice, std::move(device), {}, {}}; }
  static AudioError unsupported(UnsupportedReason why) { return {AudioErrorKind::Unsupported, {}, why, {}}; }
  static AudioError device(std::string message) { return {AudioErrorKind::Device, std::move(message), {}, {}}; }
  static AudioError no_data() { return {AudioErrorKind::NoData, {}, {}, {}}; }
  static AudioError invalid_state(std::string what) { return {AudioErrorKind::InvalidState, std::move(what), {}, {}}; }
  // Every file-system error an engine operation meets becomes Io.
  static AudioError from_io(const std::error_code& error) { return {AudioErrorKind::Io, error.message(), {}, error}; }

  // The user-facing text, e.g. "找不到音频设备:" followed by the device.
  std::string display() const;
};

// Payload of the events "recording://state", "recording://level" and "recording://source": "sessionId" (the
// recording's id) first, then the event's own members, "type" first, in the same object.
struct RecordingEventPayload {
  std::string session_id;
  SessionEvent event;
};

// The recording control's mapping: "audio.no_device", "audio.unsupported.no_loopback_source", ...,
// message the display text.
CommandError audio_error_to_command_error(const AudioError& error);

}  // namespace mavren::audio

// JSON forms. Enumerations: their lower-case strings. Read only: the start request and its parts, with the
// record names "struct StartArgs", "struct StoredDefaults", "struct ProcessingOptions", "struct
// SourceProcessing"; StoredDefaults also from an array of up to four values. Written only: the rest, every
// member always present, null for none.
namespace mavren::json {
MAVREN_JSON_CODEC(audio::SourceKind);
MAVREN_JSON_CODEC(audio::RecordingMode);
MAVREN_JSON_CODEC(audio::NoiseLevel);
MAVREN_JSON_CODEC(audio::TranscriberKind);
MAVREN_JSON_CODEC(audio::SessionState);
MAVREN_JSON_CODEC(audio::DeviceKind);
MAVREN_JSON_CODEC(audio::UnsupportedReason);
MAVREN_JSON_READER(audio::SourceProcessing);
MAVREN_JSON_READER(audio::ProcessingOptions);
MAVREN_JSON_READER(audio::StartArgs);
MAVREN_JSON_READER(audio::StoredDefaults);
MAVREN_JSON_WRITER(audio::SessionEvent);
MAVREN_JSON_WRITER(audio::RecordingEventPayload);
MAVREN_JSON_WRITER(audio::AudioDeviceInfo);
MAVREN_JSON_WRITER(audio::SystemAudioSupport);
}  // namespace mavren::json
