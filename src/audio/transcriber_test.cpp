/*
 * Checks the error texts, the event JSON and the transcriber's path from bus to sink. The tests
 * that start the thread publish frames on an AudioBus, close it, join the thread and then compare
 * what arrived; closing must come before joining, since the loop ends only on a closed bus.
 * Transcript collects at the sink end, RecordingBackend at the backend end.
 */
#include "audio/transcriber.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <vector>

namespace mavren::audio {
namespace {

// Collects events from the sink and gives them back as JSON text. The host's thread may append
// while the test thread reads, so both sides take the mutex. The sink holds a bare pointer to this
// object, which therefore has to outlive the thread.
class Transcript {
 public:
  TranscriptSink sink() {
    return [this](TranscriptEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  std::vector<std::string> json() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(json::write_text(e));
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<TranscriptEvent> events_;
};

// A frame of zeros; the tests look only at its source and at `seq`, which they advance in samples,
// not in frames.
AudioFrame frame(SourceKind kind, std::uint64_t seq) {
  FrameSamples samples{};
  return AudioFrame::make(kind, seq, samples);
}

// Remembers what it was pushed; its finish answers what the test chose.
class RecordingBackend final : public TranscriberBackend {
 public:
  // `pushed` is held by reference and written on the host's thread without a lock, so the test
  // keeps it alive and reads it only after the join.
  explicit RecordingBackend(std::vector<std::pair<SourceKind, std::uint64_t>>& pushed,
                            std::optional<TranscribeError> finish_error = std::nullopt)
      : pushed_(pushed), finish_error_(std::move(finish_error)) {}
  // Drops the sink, so whatever reaches the transcript in a test with this backend was sent by the
  // host.
  expected<void, TranscribeError> start(const std::string&, const std::vector<StreamSpec>&, TranscriptSink) override {
    return {};
  }
  void push(const AudioFrame& f) override { pushed_.emplace_back(f.source, f.seq); }
  expected<void, TranscribeError> finish() override {
    if (finish_error_) return make_unexpected(*finish_error_);
    return {};
  }

 private:
  std::vector<std::pair<SourceKind, std::uint64_t>>& pushed_;
  std::optional<TranscribeError> finish_error_;
};

TEST(MakeTranscriber, OnlyTheNullKindExists) {
  EXPECT_TRUE(make_transcriber(TranscriberKind::null).has_value());
  struct Case {
    TranscriberKind kind;
    const char* message;
  };
  for (const Case& c : {Case{TranscriberKind::online_realtime, "该转写方式尚未实现:线上实时转写(WebSocket)"},
                        Case{TranscriberKind::local_realtime, "该转写方式尚未实现:本地实时转写(离线模型)"}}) {
    auto made = make_transcriber(c.kind);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().code(), "transcribe.not_implemented");
    EXPECT_EQ(made.error().display(), c.message);
  }
}

TEST(TranscribeErrorText, CodesAndDisplayTexts) {
  struct Case {
    TranscribeError error;
    const char* code;
    const char* display;
  };
  const Case cases[] = {
      {TranscribeError::invalid_state("尚未 start"), "transcribe.invalid_state", "转写器状态不允许该操作:尚未 start"},
      {TranscribeError::connection("timeout"), "transcribe.connection", "连接失败:timeout"},
      {TranscribeError::cancelled(), "transcribe.cancelled", "已取消"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
  }
  // The system's error text may differ by platform, so the expected string is built from the same
  // error code.
  const auto io = TranscribeError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.code(), "transcribe.io");
  EXPECT_EQ(io.display(), "文件读写失败:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// Compares whole strings, which fixes the key order as well as the values, and shows that an
// absent speaker and a NaN ratio are written as null rather than left out.
TEST(TranscriptEventJson, EveryTypeWritesEveryKeyInOrder) {
  const std::pair<TranscriptEvent, const char*> cases[] = {
      {TranscriptPartial{SourceKind::system, "你好", 10, 20},
       R"({"type":"partial","source":"system","text":"你好","startMs":10,"endMs":20})"},
      {TranscriptFinal{SourceKind::mic, "s1", "hi", 0, 1500, std::nullopt, "zh"},
       R"({"type":"final","source":"mic","segmentId":"s1","text":"hi","startMs":0,"endMs":1500,"speaker":null,"lang":"zh"})"},
      {TranscriptProgress{0.5f}, R"({"type":"progress","ratio":0.5})"},
      {TranscriptProgress{std::numeric_limits<float>::quiet_NaN()}, R"({"type":"progress","ratio":null})"},
      {TranscriptStatus{TranscriberConnState::reconnecting}, R"({"type":"status","status":"reconnecting"})"},
      {TranscriptError{"transcribe.io", "x"}, R"({"type":"error","code":"transcribe.io","message":"x"})"},
      {TranscriptDone{}, R"({"type":"done"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(json::write_text(event), text);
}

TEST(TranscriberHost, NullBackendHearsTheRecordingAndReportsOnlyDone) {
  AudioBus bus;
  Transcript transcript;
  auto thread = start_transcriber(bus, *make_transcriber(TranscriberKind::null), "rec-1",
                                  {{kSampleRate, SourceKind::mic}}, transcript.sink());
  ASSERT_TRUE(thread.has_value());
  for (std::uint64_t i = 0; i < 50; ++i) bus.publish(frame(SourceKind::mic, i * kFrameSamples));
  EXPECT_TRUE(transcript.json().empty());  // nothing before the bus closes
  bus.close();
  EXPECT_EQ(thread->join(), std::nullopt);
  // Exactly one event: the backend sends done itself, and the host adds none after a successful
  // finish.
  EXPECT_EQ(transcript.json(), std::vector<std::string>{R"({"type":"done"})"});
}

TEST(TranscriberHost, BackendGetsEveryFrameInBusOrderAndAFailedFinishIsReported) {
  AudioBus bus;
  Transcript transcript;
  std::vector<std::pair<SourceKind, std::uint64_t>> pushed;
  auto thread = start_transcriber(
      bus, std::make_unique<RecordingBackend>(pushed, TranscribeError::connection("timeout")), "rec-2",
      {{kSampleRate, SourceKind::mic}, {kSampleRate, SourceKind::system}}, transcript.sink());
  ASSERT_TRUE(thread.has_value());
  std::vector<std::pair<SourceKind, std::uint64_t>> published;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    // The sources alternate and each has its own positions: i = 4 is mic and i = 5 is system, both
    // at 2 * kFrameSamples, so neither has a gap.
    const SourceKind kind = i % 2 ? SourceKind::system : SourceKind::mic;
    published.emplace_back(kind, (i / 2) * kFrameSamples);
    bus.publish(frame(kind, (i / 2) * kFrameSamples));
  }
  bus.close();
  EXPECT_EQ(thread->join(), std::nullopt);
  // Equal only if no frame was lost, doubled or reordered, across the two sources as well as
  // within each.
  EXPECT_EQ(pushed, published);
  EXPECT_EQ(transcript.json(),
            (std::vector<std::string>{R"({"type":"error","code":"transcribe.connection","message":"连接失败:timeout"})",
                                      R"({"type":"done"})"}));
}

TEST(TranscriberHost, FinishingANullBackendThatNeverStartedIsAnError) {
  NullTranscriber backend;
  auto finished = backend.finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().display(), "转写器状态不允许该操作:尚未 start");

  // Runs the loop on the test's own thread. The bus is closed with nothing published, so the loop
  // goes straight to finish, whose error must come out as two events.
  AudioBus bus;
  FrameReceiver frames = bus.subscribe();
  bus.close();
  Transcript transcript;
  transcriber_loop(frames, backend, transcript.sink());
  EXPECT_EQ(transcript.json(),
            (std::vector<std::string>{
                R"({"type":"error","code":"transcribe.invalid_state","message":"转写器状态不允许该操作:尚未 start"})",
                R"({"type":"done"})"}));
}

}  // namespace
}  // namespace mavren::audio
