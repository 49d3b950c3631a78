/*
 * Gives the audio records their outside forms: names, user-facing error texts, error codes and
 * JSON. One table of names per enumeration serves both to_string and the JSON codecs, so the two
 * cannot drift apart. Readers fill a local record through a list of its fields and hand it over
 * only if the whole read succeeded. Writers build an object key by key, and the two event writers
 * share one helper so that an event looks the same with or without a session id.
 */
#include "audio/records.h"

#include <array>
#include <utility>

namespace mavren::audio {
namespace {

// E is only a label: the alias is the same type for any two enumerations with N names, so the
// compiler does not notice a table paired with the wrong one.
template <class E, std::size_t N>
using Names = std::array<std::string_view, N>;

// Indexed by the enumerations' in-memory values.
constexpr Names<SourceKind, 2> kSourceKind{"mic", "system"};
constexpr Names<RecordingMode, 3> kRecordingMode{"mic", "system", "both"};
constexpr Names<NoiseLevel, 4> kNoiseLevel{"low", "moderate", "high", "very_high"};
constexpr Names<TranscriberKind, 3> kTranscriberKind{"null", "online_realtime", "local_realtime"};
constexpr Names<SessionState, 5> kSessionState{"idle", "starting", "recording", "paused", "stopping"};
constexpr Names<DeviceKind, 2> kDeviceKind{"input", "output"};
constexpr Names<UnsupportedReason, 3> kUnsupportedReason{"mac_os_too_old", "not_implemented", "no_loopback_source"};
constexpr Names<UnsupportedReason, 3> kUnsupportedDisplay{"MacOsTooOld", "NotImplemented", "NoLoopbackSource"};

// Throws std::out_of_range for a value past the table, such as one cast from a bad integer.
// NoiseLevel::very_high is 3 and picks the fourth name.
template <class E, std::size_t N>
std::string_view name_of(const Names<E, N>& names, E value) {
  return names.at(static_cast<std::size_t>(value));
}

}  // namespace

std::string_view to_string(SourceKind value) { return name_of(kSourceKind, value); }
std::string_view to_string(RecordingMode value) { return name_of(kRecordingMode, value); }
std::string_view to_string(NoiseLevel value) { return name_of(kNoiseLevel, value); }
std::string_view to_string(TranscriberKind value) { return name_of(kTranscriberKind, value); }
std::string_view to_string(SessionState value) { return name_of(kSessionState, value); }
std::string_view to_string(DeviceKind value) { return name_of(kDeviceKind, value); }
std::string_view to_string(UnsupportedReason value) { return name_of(kUnsupportedReason, value); }
std::string_view display_name(UnsupportedReason value) { return name_of(kUnsupportedDisplay, value); }

// Looks the name up by the variant's index, so the list must follow the order of the alternatives:
// LevelEvent is index 1 and gives "level". The array takes its length from the variant, so an
// alternative added without a name still compiles and reads as an empty string.
std::string_view event_type(const SessionEvent& event) {
  static constexpr std::array<std::string_view, std::variant_size_v<SessionEvent>> kTypes{
      "state", "level", "source_silent", "source_failed", "source_recovered", "source_lost", "track_failed"};
  return kTypes.at(event.index());
}

std::string AudioError::display() const {
  switch (kind) {
    case AudioErrorKind::NoDevice:
      return "找不到音频设备:" + detail;
    case AudioErrorKind::Unsupported:
      return "当前环境不支持该功能:" + std::string(display_name(reason));
    case AudioErrorKind::Device:
      return "音频设备错误:" + detail;
    case AudioErrorKind::NoData:
      return "设备已打开但没有收到任何音频数据(可能没有麦克风权限,或设备被其他程序独占)";
    case AudioErrorKind::Io:
      return "文件读写失败:" + detail;
    case AudioErrorKind::InvalidState:
      return "状态不允许该操作:" + detail;
  }
  return {};
}

CommandError audio_error_to_command_error(const AudioError& error) {
  std::string code;
  switch (error.kind) {
    case AudioErrorKind::NoDevice:
      code = "audio.no_device";
      break;
    case AudioErrorKind::Unsupported: {
      // Indexed by the reason's value, like the name tables. The codes cannot be built from
      // to_string, because the first differs: "macos_too_old" here, "mac_os_too_old" in JSON.
      static constexpr std::array<std::string_view, 3> kUnsupported{"audio.unsupported.macos_too_old",
                                                                    "audio.unsupported.not_implemented",
                                                                    "audio.unsupported.no_loopback_source"};
      code = kUnsupported.at(static_cast<std::size_t>(error.reason));
      break;
    }
    case AudioErrorKind::Device:
      code = "audio.device";
      break;
    case AudioErrorKind::NoData:
      code = "audio.no_data";
      break;
    case AudioErrorKind::Io:
      code = "audio.io";
      break;
    case AudioErrorKind::InvalidState:
      code = "audio.invalid_state";
      break;
  }
  return CommandError::make(std::move(code), error.display());
}

}  // namespace mavren::audio

namespace mavren::json {

MAVREN_JSON_ENUM_DEFINITION(audio::SourceKind, audio::kSourceKind)
MAVREN_JSON_ENUM_DEFINITION(audio::RecordingMode, audio::kRecordingMode)
MAVREN_JSON_ENUM_DEFINITION(audio::NoiseLevel, audio::kNoiseLevel)
MAVREN_JSON_ENUM_DEFINITION(audio::TranscriberKind, audio::kTranscriberKind)
MAVREN_JSON_ENUM_DEFINITION(audio::SessionState, audio::kSessionState)
MAVREN_JSON_ENUM_DEFINITION(audio::DeviceKind, audio::kDeviceKind)
MAVREN_JSON_ENUM_DEFINITION(audio::UnsupportedReason, audio::kUnsupportedReason)

expected<audio::SourceProcessing, Error> Codec<audio::SourceProcessing>::read(const Value& v) {
  // The field list refers to p's members, so p has to outlive the read. The map step runs only on
  // success and moves p out then; on failure the error passes through and the partly filled p is
  // dropped. The readers below work the same way.
  audio::SourceProcessing p;
  return read_record("struct SourceProcessing", v,
                     {required("echoCancel", p.echo_cancel), optional("noiseSuppression", p.noise_suppression),
                      required("autoGain", p.auto_gain), required("highPass", p.high_pass)})
      .map([&] { return std::move(p); });
}

expected<audio::ProcessingOptions, Error> Codec<audio::ProcessingOptions>::read(const Value& v) {
  // p starts from the defaults, with microphone processing on, but all three keys are required, so
  // a request does not inherit them by leaving one out.
  audio::ProcessingOptions p;
  return read_record(
             "struct ProcessingOptions", v,
             {required("mic", p.mic), required("system", p.system), required("echoDelayHintMs", p.echo_delay_hint_ms)})
      .map([&] { return std::move(p); });
}

expected<audio::StartArgs, Error> Codec<audio::StartArgs>::read(const Value& v) {
  audio::StartArgs a;
  return read_record("struct StartArgs", v,
                     {required("mode", a.mode), optional("micDeviceId", a.mic_device_id),
                      optional("outputDeviceId", a.output_device_id), optional("processing", a.processing),
                      optional("transcriber", a.transcriber)})
      .map([&] { return std::move(a); });
}

expected<audio::StoredDefaults, Error> Codec<audio::StoredDefaults>::read(const Value& v) {
  audio::StoredDefaults d;
  return read_record("struct StoredDefaults", v,
                     {defaulted("mode", d.mode), defaulted("micDeviceId", d.mic_device_id),
                      defaulted("outputDeviceId", d.output_device_id), defaulted("processing", d.processing)})
      .map([&] { return std::move(d); });
}

namespace {

// The event's members after "type", appended to `out`.
void put_event_members(Value& out, const audio::SessionEvent& event) {
  // Written before the visit so that "type" precedes the event's own members; keys that the caller
  // has already put in `out` stay ahead of it.
  out["type"] = std::string(audio::event_type(event));
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // StateEvent is the one alternative without a source and must be split off first, since
        // the other branch reads e.source for every remaining type. A new event without a source
        // fails to compile until it gets its own branch.
        if constexpr (std::is_same_v<E, audio::StateEvent>) {
          out["state"] = json::write(e.state);
        } else {
          out["source"] = json::write(e.source);
          if constexpr (std::is_same_v<E, audio::LevelEvent>) {
            out["rms"] = json::write(e.rms);
            out["peak"] = json::write(e.peak);
          } else if constexpr (std::is_same_v<E, audio::SourceFailedEvent> ||
                               std::is_same_v<E, audio::TrackFailedEvent>) {
            out["message"] = e.message;
          }
        }
      },
      event);
}

}  // namespace

Value Codec<audio::SessionEvent>::write(const audio::SessionEvent& event) {
  Value out = Value::object();
  put_event_members(out, event);
  return out;
}

Value Codec<audio::RecordingEventPayload>::write(const audio::RecordingEventPayload& payload) {
  Value out = object({{"sessionId", payload.session_id}});
  put_event_members(out, payload.event);
  return out;
}

Value Codec<audio::AudioDeviceInfo>::write(const audio::AudioDeviceInfo& d) {
  return object({{"id", d.id}, {"name", d.name}, {"kind", json::write(d.kind)}, {"isDefault", d.is_default}});
}

Value Codec<audio::SystemAudioSupport>::write(const audio::SystemAudioSupport& s) {
  // An empty reason is written as null, so the key is present even when there is none to give.
  return object({{"available", s.available}, {"reason", json::write(s.reason)}});
}

}  // namespace mavren::json
