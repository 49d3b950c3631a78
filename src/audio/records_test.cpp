/*
 * Pins the text forms of the audio records: the code and message an AudioError becomes for a
 * command, the default processing options, and the JSON read into start arguments and stored
 * defaults or written for events and devices. Comparisons are on exact strings, so a changed key
 * order, number format or error wording fails here. Reading cases mostly go through expect_reads,
 * which takes a table of inputs and expected errors; the writing cases compare the output of
 * json::write_text directly.
 */
#include "audio/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace mavren::audio {
namespace {

TEST(AudioError, DisplayTextsAndCommandCodes) {
  struct Case {
    AudioError error;
    const char* code;
    const char* message;
  };
  // The two texts spell an unsupported reason differently: the code carries it in snake case
  // (macos_too_old), the message keeps the enumerator's spelling (MacOsTooOld). The tail of the io
  // message is the standard library's wording for the error code, so it depends on the platform.
  const Case cases[] = {
      {AudioError::no_device("usb-mic"), "audio.no_device", "找不到音频设备:usb-mic"},
      {AudioError::unsupported(UnsupportedReason::MacOsTooOld), "audio.unsupported.macos_too_old",
       "当前环境不支持该功能:MacOsTooOld"},
      {AudioError::unsupported(UnsupportedReason::NotImplemented), "audio.unsupported.not_implemented",
       "当前环境不支持该功能:NotImplemented"},
      {AudioError::unsupported(UnsupportedReason::NoLoopbackSource), "audio.unsupported.no_loopback_source",
       "当前环境不支持该功能:NoLoopbackSource"},
      {AudioError::device("stream died"), "audio.device", "音频设备错误:stream died"},
      {AudioError::no_data(), "audio.no_data",
       "设备已打开但没有收到任何音频数据(可能没有麦克风权限,或设备被其他程序独占)"},
      {AudioError::from_io(std::make_error_code(std::errc::no_space_on_device)), "audio.io",
       "文件读写失败:No space left on device"},
      {AudioError::invalid_state("not recording"), "audio.invalid_state", "状态不允许该操作:not recording"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_error_to_command_error(c.error), CommandError::make(c.code, c.message)) << c.code;
  }
}

TEST(ProcessingOptions, DefaultIsTheDocumentedOne) {
  const ProcessingOptions d;
  // Positional order is echo cancel, noise suppression, auto gain, high pass. Three of the four
  // are bools, so swapping two of them still compiles.
  EXPECT_EQ(d.mic, (SourceProcessing{true, NoiseLevel::moderate, true, true}));
  EXPECT_EQ(d.system, (SourceProcessing{false, std::nullopt, false, false}));
  EXPECT_EQ(d.echo_delay_hint_ms, 60);
}

// "" as the error: the text must read.
struct ReadCase {
  const char* text;
  // Both members are borrowed pointers; the strings behind them must outlive the expect_reads
  // call.
  const char* error;
};

// T appears only in the body and can't be deduced, so callers name it.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto result = json::read_text<T>(c.text);
    if (std::strlen(c.error) == 0) {
      EXPECT_TRUE(result.has_value()) << c.text << " -> " << (result ? "" : result.error().message);
    } else {
      // ASSERT leaves this helper on failure, since there is then no error to look at below. Later
      // rows of the table are skipped, but the calling test goes on.
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message, c.error) << c.text;
    }
  }
}

TEST(StartArgsJson, Reading) {
  const char* kModes = "expected one of `mic`, `system`, `both`";
  // The strings built with kModes are temporaries that live until this whole call ends, which
  // keeps their c_str() pointers valid. Moving the table into a named variable would leave them
  // dangling. The array form needs all five elements, with null for an absent one.
  expect_reads<StartArgs>({
      {R"({"mode":"both"})", ""},
      {R"({"mode":"mic","transcriber":"null"})", ""},
      {R"(["mic",null,null,null,null])", ""},
      {R"(["mic"])", "invalid length 1, expected struct StartArgs with 5 elements"},
      {R"({"mode":"import"})", (std::string("unknown variant `import`, ") + kModes).c_str()},
      {R"({"mode":"Mic"})", (std::string("unknown variant `Mic`, ") + kModes).c_str()},
      {R"({"micDeviceId":"x"})", "missing field `mode`"},
      {R"({"mode":"mic","mode":"mic"})", "duplicate field `mode`"},
      {R"({"mode":"both","micDeviceId":{}})", "invalid type: map, expected a string"},
      {R"({"mode":"both","transcriber":"whisper"})",
       "unknown variant `whisper`, expected one of `null`, `online_realtime`, `local_realtime`"},
  });
  // A JSON null leaves the transcriber unset, whereas the string "null" below selects the kind of
  // that name.
  const StartArgs plain = json::read_text<StartArgs>(R"({"mode":"both","transcriber":null})").value();
  EXPECT_EQ(plain, (StartArgs{RecordingMode::both, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // A mode may also be written as a one-key object whose value is null.
  EXPECT_EQ(json::read_text<StartArgs>(R"({"mode":{"system":null},"transcriber":"null"})").value().transcriber,
            TranscriberKind::null);
}

TEST(StartArgsJson, Processing) {
  const std::string mic = R"({"echoCancel":true,"noiseSuppression":"very_high","autoGain":false,"highPass":true})";
  const std::string off = R"({"echoCancel":false,"autoGain":false,"highPass":false})";
  // Splices the delay in unquoted, so each caller decides what kind of JSON number the reader
  // meets.
  auto with_delay = [&](const std::string& delay) {
    return R"({"mode":"both","processing":{"mic":)" + mic + R"(,"system":)" + off + R"(,"echoDelayHintMs":)" + delay +
           "}}";
  };
  // The last value is the smallest 32-bit signed integer; negative delays are accepted too.
  for (const char* accepted : {"-20", "800", "-2147483648"}) {
    EXPECT_TRUE(json::read_text<StartArgs>(with_delay(accepted)).has_value()) << accepted;
  }
  EXPECT_EQ(json::read_text<StartArgs>(with_delay("12.5")).error().message,
            "invalid type: floating point `12.5`, expected i32");
  // An integer above 2147483647 is reported as a bad value, while the fraction above is a bad
  // type.
  EXPECT_EQ(json::read_text<StartArgs>(with_delay("3000000000")).error().message,
            "invalid value: integer `3000000000`, expected i32");
  // The default of 60 does not stand in for an absent delay once a processing object is given.
  EXPECT_EQ(json::read_text<StartArgs>(R"({"mode":"both","processing":{"mic":)" + mic + R"(,"system":)" + off + "}}")
                .error()
                .message,
            "missing field `echoDelayHintMs`");

  const auto read = json::read_text<StartArgs>(with_delay("-20")).value();
  // The empty braces match `off`, whose missing noiseSuppression key reads as nullopt; the delay
  // arrives unclamped.
  EXPECT_EQ(read.processing, (ProcessingOptions{{true, NoiseLevel::very_high, false, true}, {}, -20}));

  expect_reads<SourceProcessing>({
      {R"({"echoCancel":true,"noiseSuppression":null,"autoGain":true,"highPass":true})", ""},
      {R"([true,null,true,true])", ""},
      {R"([true,null,true])", "invalid length 3, expected struct SourceProcessing with 4 elements"},
      {R"({"echoCancel":true,"noiseSuppression":"extreme","autoGain":true,"highPass":true})",
       "unknown variant `extreme`, expected one of `low`, `moderate`, `high`, `very_high`"},
      {R"({"echoCancel":"true","autoGain":true,"highPass":true})", "invalid type: string \"true\", expected a boolean"},
  });
  EXPECT_EQ(json::read_text<SourceProcessing>(off).value(), SourceProcessing{});
}

TEST(StoredDefaultsJson, EverythingOptionalAndShortArrays) {
  // Unlike StartArgs, short arrays are accepted here, and a transcriber of "null" compares equal
  // to the untouched defaults.
  for (const char* empty : {"{}", "[]", "[null]", R"({"transcriber":"null","mode":null})"}) {
    EXPECT_EQ(json::read_text<StoredDefaults>(empty).value(), StoredDefaults{}) << empty;
  }
  EXPECT_EQ(json::read_text<StoredDefaults>(R"(["mic","dev"])").value(),
            (StoredDefaults{RecordingMode::mic, "dev", std::nullopt, std::nullopt}));
  // Missing trailing elements are fine, but a fifth one is an error.
  EXPECT_EQ(json::read_text<StoredDefaults>("[null,null,null,null,null]").error().message,
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(json::read_text<StoredDefaults>("true").error().message,
            "invalid type: boolean `true`, expected struct StoredDefaults");
}

TEST(SessionEventJson, WrittenForms) {
  const float nan = std::nanf("");
  struct Case {
    SessionEvent event;
    const char* json;
  };
  // Floats are written in short form: 0.1f gives 0.1, not the longer digits of its double value,
  // and 1.0f keeps its fraction. NaN has no JSON number, so it becomes null.
  const Case cases[] = {
      {StateEvent{SessionState::paused}, R"({"type":"state","state":"paused"})"},
      {LevelEvent{SourceKind::system, 0.1f, 1.0f}, R"({"type":"level","source":"system","rms":0.1,"peak":1.0})"},
      {LevelEvent{SourceKind::mic, nan, 0.25f}, R"({"type":"level","source":"mic","rms":null,"peak":0.25})"},
      {SourceSilentEvent{SourceKind::mic}, R"({"type":"source_silent","source":"mic"})"},
      {SourceFailedEvent{SourceKind::system, "设备断开"},
       R"({"type":"source_failed","source":"system","message":"设备断开"})"},
      {SourceRecoveredEvent{SourceKind::system}, R"({"type":"source_recovered","source":"system"})"},
      {SourceLostEvent{SourceKind::mic}, R"({"type":"source_lost","source":"mic"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_text(c.event), c.json);

  // The event's keys sit beside sessionId in one flat object, not nested under a key of their own.
  EXPECT_EQ(json::write_text(RecordingEventPayload{"r-1", LevelEvent{SourceKind::mic, 0.5f, 0.75f}}),
            R"({"sessionId":"r-1","type":"level","source":"mic","rms":0.5,"peak":0.75})");
}

TEST(DeviceRecordsJson, WrittenForms) {
  // An absent reason is written as null; the key is not dropped.
  EXPECT_EQ(json::write_text(SystemAudioSupport{true, std::nullopt}), R"({"available":true,"reason":null})");
  EXPECT_EQ(json::write_text(SystemAudioSupport{false, UnsupportedReason::NoLoopbackSource}),
            R"({"available":false,"reason":"no_loopback_source"})");
  EXPECT_EQ(json::write_text(AudioDeviceInfo{"alsa.monitor", "Speakers", DeviceKind::output, true}),
            R"({"id":"alsa.monitor","name":"Speakers","kind":"output","isDefault":true})");
}

}  // namespace
}  // namespace mavren::audio
