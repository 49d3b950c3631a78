/*
 * Checks how a DeviceSource starts, converts samples, reports errors and stops, using a scripted
 * device layer and a clock moved by hand, so a five-second timeout costs no real waiting. The
 * usual path is to put a device into layer_, build a source with mic() or system() and start it;
 * delivered samples then pass through the source into the ring and come out of drain(), while
 * stream errors arrive in errors(). A source is given the layer that is current when it is built,
 * so a test that replaces layer_ has to do so before building the source.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <mutex>

#include "common/log.h"
#include "tests/support/fake_device_layer.h"

namespace mavren::audio {
namespace {

using std::chrono::milliseconds;
using test::FakeDevice;

constexpr auto kMic = DeviceDirection::capture;
constexpr auto kSpeaker = DeviceDirection::render;

// The default configuration has a format the sources handle, so a test that passes none gets past
// format selection. The name is derived from the id and plays no part in lookup by id.
FakeDevice device(std::string id, DeviceDirection direction, StreamConfig config = {2, 48000, SampleFormat::F32}) {
  FakeDevice d;
  d.id = id;
  d.name = "Device " + id;
  d.direction = direction;
  d.default_config = config;
  return d;
}

// Records what the log target of the sources writes, for the length of one test.
class SourceLog {
 public:
  // The sink keeps the latest 32 messages. The pattern "%v" leaves only the message text, without
  // time or level, so tests can compare whole lines.
  SourceLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
    sink_->set_pattern("%v");
    logger("mavren_audio::source")->sinks().push_back(sink_);
  }
  // The logger outlives the test, so the sink is taken out again; otherwise it would go on
  // collecting messages from later tests. Comparing shared pointers removes exactly this sink.
  ~SourceLog() {
    auto& sinks = logger("mavren_audio::source")->sinks();
    std::erase(sinks, sink_);
  }
  // The formatter ends each message with the platform's line ending, which is stripped here so
  // that expected texts need none.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto line : sink_->last_formatted()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class CaptureTest : public ::testing::Test {
 protected:
  // clock_ comes first because the initialisers of layer_ and timing_ both use it, and members are
  // initialised in the order they are declared.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<test::FakeDeviceLayer> layer_ = std::make_shared<test::FakeDeviceLayer>(clock_);
  // The microphone's 20 ms polls move the manual clock and let the fake deliver what has come due.
  CaptureTiming timing_{clock_, [this](milliseconds d) {
                          // Time moves before delivery, so a buffer due at the end of this step is
                          // handed over within the same step. layer_ is read through the fixture
                          // on each call, so a replaced layer is the one served.
                          clock_->advance(d);
                          layer_->deliver_due();
                        }};
  std::mutex errors_mutex_;
  std::vector<std::string> errors_;  // guarded by errors_mutex_
  SampleRing::Reader reader_;

  // The sender captures the fixture, so a source holding it must be gone before the fixture is.
  // Sources are locals of the test bodies, which guarantees that. The lock is needed because a
  // layer may report errors on its own thread.
  SourceErrorSender error_sender() {
    return [this](std::string text) {
      std::lock_guard lock(errors_mutex_);
      errors_.push_back(std::move(text));
    };
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(errors_mutex_);
    return errors_;
  }

  std::unique_ptr<DeviceSource> mic(std::optional<std::string> id = std::nullopt) {
    return DeviceSource::microphone(layer_, std::move(id), timing_);
  }
  std::unique_ptr<DeviceSource> system(std::optional<std::string> id = std::nullopt) {
    return DeviceSource::system_sound(layer_, std::move(id), timing_);
  }

  // Each call makes a new ring and replaces reader_, even when the start then fails. drain()
  // therefore reads only what the latest start produced, and samples left in an earlier ring are
  // dropped.
  mavren::expected<CaptureFormat, AudioError> start(CaptureSource& source) {
    auto [writer, reader] = SampleRing::create(SampleRing::kSessionCapacity);
    reader_ = std::move(reader);
    return source.start(std::move(writer), error_sender());
  }

  std::vector<float> drain() {
    std::vector<float> out;
    reader_.pop_all(out);
    return out;
  }
};

// Both sides of the limit are covered: a buffer at 4900 ms arrives after 245 polls of 20 ms and is
// in time, while one at 5020 ms would need a 251st poll, after the 250 that make up five seconds.
// An absent delay means that no first buffer comes.
TEST_F(CaptureTest, MicrophoneWaitsFiveSecondsForItsFirstBuffer) {
  struct Case {
    std::optional<milliseconds> first_buffer;
    bool starts;
  };
  const Case cases[] = {{milliseconds(0), true},
                        {milliseconds(4900), true},
                        {milliseconds(5020), false},
                        {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_buffer ? c.first_buffer->count() : -1);
    layer_ = std::make_shared<test::FakeDeviceLayer>(clock_);
    FakeDevice d = device("mic", kMic, {1, 44100, SampleFormat::F32});
    d.first_buffer_delay = c.first_buffer;
    layer_->add_device(d);
    layer_->set_default_input("mic");
    auto source = mic();
    // The clock is shared by the cases and keeps its time from one to the next, so the wait is
    // measured as a difference.
    const auto before = clock_->monotonic();
    auto result = start(*source);
    if (c.starts) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, (CaptureFormat{44100, 1}));
      EXPECT_LT(clock_->monotonic() - before, std::chrono::seconds(5));
      EXPECT_EQ(layer_->live_streams(), 1u);
      // built_on is the name of the thread that built the stream: a microphone's is built on
      // "audio-mic", not on the thread that calls start.
      EXPECT_EQ(layer_->streams()[0].built_on, "audio-mic");
      source->stop();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, AudioErrorKind::NoData);
      // The timeout is exact: a failed start gives up at five seconds and not one poll later.
      EXPECT_EQ(clock_->monotonic() - before, std::chrono::seconds(5));
    }
    // Checked while the source still exists, so it is stop, or the failed start itself, that
    // released the stream and not the destructor.
    EXPECT_EQ(layer_->live_streams(), 0u);
    // One stream was built in each case, so a start that gets no data does not try again with
    // another.
    EXPECT_EQ(layer_->streams().size(), 1u);
  }
}

// Loopback may deliver nothing while nothing is playing, so start must succeed with no buffer at
// all. No delivery is scripted here.
TEST_F(CaptureTest, SystemSoundStartsWithoutWaitingForData) {
  layer_->add_device(device("speaker", kSpeaker));
  layer_->set_default_output("speaker");
  auto source = system();
  const auto before = clock_->monotonic();
  auto result = start(*source);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, (CaptureFormat{48000, 2}));
  // The manual clock moves only through the poll callback, so an unchanged time proves that start
  // made no timed poll.
  EXPECT_EQ(clock_->monotonic(), before);
  EXPECT_EQ(layer_->streams()[0].built_on, "audio-system");
  EXPECT_TRUE(layer_->streams()[0].playing);
}

TEST_F(CaptureTest, ConvertsEachHandledFormatToFloat) {
  // Each call uses a fresh layer and source, with the element type of `samples` matching `format`.
  // The result is drained before the source goes out of scope.
  const auto run = [&](SampleFormat format, auto samples) {
    layer_ = std::make_shared<test::FakeDeviceLayer>(clock_);
    layer_->add_device(device("speaker", kSpeaker, {1, 16000, format}));
    auto source = system("speaker");
    EXPECT_TRUE(start(*source));
    EXPECT_TRUE(layer_->deliver("speaker", samples));
    return drain();
  };
  // Signed 16-bit samples are divided by 32768, so the minimum gives exactly -1 while the maximum
  // stays just below 1.
  EXPECT_EQ(run(SampleFormat::I16, std::vector<std::int16_t>{-32768, 32767, 0, 16384}),
            (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));
  // Unsigned samples are centred on 32768 before the division: 49152 - 32768 = 16384, and 16384 /
  // 32768 = 0.5.
  EXPECT_EQ(run(SampleFormat::U16, std::vector<std::uint16_t>{0, 32768, 65535, 49152}),
            (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f}));
  // The divisor is 2^31, so 1 << 30 becomes 0.5.
  EXPECT_EQ(run(SampleFormat::I32, std::vector<std::int32_t>{INT32_MIN, 0, 1 << 30}),
            (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  // Float samples pass through unchanged: -2.0 is not clamped to -1, and a tiny value is not
  // flushed to zero.
  EXPECT_EQ(run(SampleFormat::F32, std::vector<float>{0.25f, -2.0f, 1e-9f}), (std::vector<float>{0.25f, -2.0f, 1e-9f}));
}

TEST_F(CaptureTest, ChoosesFromTheSupportedRangesWhenTheDefaultFails) {
  using R = SupportedConfigRange;
  struct Case {
    std::vector<R> ranges;
    StreamConfig chosen;
  };
  // In the first case F32 wins over I16 and stereo over mono, although the winner is listed last.
  // In the second, U16 is taken from the head of the list. In the third, F64 is passed over as
  // unhandled, leaving a mono range. The rate is 48000 where the range holds it, else the nearest
  // end: 44100 for 8000–44100 and 96000 for 96000–192000.
  const Case cases[] = {
      {{R{2, 8000, 96000, {}, SampleFormat::I16}, R{1, 8000, 96000, {}, SampleFormat::F32},
        R{2, 8000, 96000, {}, SampleFormat::F32}},
       {2, 48000, SampleFormat::F32}},
      {{R{2, 8000, 96000, {}, SampleFormat::U16}, R{2, 8000, 96000, {}, SampleFormat::I16}},
       {2, 48000, SampleFormat::U16}},
      {{R{2, 8000, 192000, {}, SampleFormat::F64}, R{1, 8000, 44100, {}, SampleFormat::I32}},
       {1, 44100, SampleFormat::I32}},
      {{R{2, 96000, 192000, {}, SampleFormat::I16}}, {2, 96000, SampleFormat::I16}},
  };
  for (const auto& c : cases) {
    layer_ = std::make_shared<test::FakeDeviceLayer>(clock_);
    FakeDevice d = device("speaker", kSpeaker);
    // The failing default query is what sends start to the list of ranges, and its message "busy"
    // has to reappear in the logged warning.
    d.default_config = mavren::make_unexpected(DeviceError{"busy"});
    d.supported = c.ranges;
    layer_->add_device(d);
    layer_->set_default_output("speaker");
    SourceLog log;
    auto source = system();
    auto result = start(*source);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(layer_->streams().at(0).config, c.chosen);
    EXPECT_EQ(*result, (CaptureFormat{c.chosen.sample_rate, c.chosen.channels}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"取默认流配置失败(busy),改从支持列表里挑选"});
  }
}

// Each case fails at a different step, from lookup through configuration to build and play, and
// the text shows which error is passed on to the user.
TEST_F(CaptureTest, StartFailuresAndTheirTexts) {
  using R = SupportedConfigRange;
  struct Case {
    const char* name;
    std::function<void(test::FakeDeviceLayer&)> script;
    CaptureMode mode;
    std::optional<std::string> id;
    std::string text;
  };
  const Case cases[] = {
      {"no default microphone", [](auto&) {}, CaptureMode::input, std::nullopt, "找不到音频设备:默认麦克风"},
      {"no default output", [](auto&) {}, CaptureMode::loopback, std::nullopt, "找不到音频设备:默认输出设备"},
      {"unknown id", [](auto& l) { l.add_device(device("mic", kMic)); }, CaptureMode::input, "nope",
       "找不到音频设备:nope"},
      {"default configuration I24 although F32 is offered",
       [](auto& l) {
         // The default configuration can be read, so its format is final: start fails on I24 and
         // does not turn to the F32 range.
         FakeDevice d = device("mic", kMic, {2, 48000, SampleFormat::I24});
         d.supported = std::vector<R>{R{2, 8000, 96000, {}, SampleFormat::F32}};
         l.add_device(d);
       },
       CaptureMode::input, "mic", "音频设备错误:不支持的采样格式:I24"},
      {"input device named for loopback",
       [](auto& l) { l.add_device(device("mic", kMic)); }, CaptureMode::loopback, "mic",
       "音频设备错误:没有可用的流配置:the device has no stream of this direction"},
      {"no handled range",
       [](auto& l) {
         FakeDevice d = device("mic", kMic);
         d.default_config = mavren::make_unexpected(DeviceError{"gone"});
         // The list is readable but holds no handled format, so the text carries the reason the
         // default query failed, "gone".
         d.supported = std::vector<R>{R{2, 8000, 96000, {}, SampleFormat::I24}};
         l.add_device(d);
       },
       CaptureMode::input, "mic", "音频设备错误:没有可用的流配置:gone"},
      {"ranges unreadable",
       [](auto& l) {
         FakeDevice d = device("mic", kMic);
         d.default_config = mavren::make_unexpected(DeviceError{"gone"});
         // When both queries fail, the error of the list replaces that of the default
         // configuration.
         d.supported = mavren::make_unexpected(DeviceError{"cannot list"});
         l.add_device(d);
       },
       CaptureMode::input, "mic", "音频设备错误:cannot list"},
      {"build fails",
       [](auto& l) {
         FakeDevice d = device("mic", kMic);
         d.build_error = "device busy";
         l.add_device(d);
       },
       CaptureMode::input, "mic", "音频设备错误:device busy"},
      {"play fails",
       [](auto& l) {
         FakeDevice d = device("mic", kMic);
         // The stream has already been built when play fails, so this case also checks that start
         // releases it.
         d.play_error = "cannot start";
         l.add_device(d);
       },
       CaptureMode::input, "mic", "音频设备错误:cannot start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layer_ = std::make_shared<test::FakeDeviceLayer>(clock_);
    c.script(*layer_);
    SourceLog log;
    DeviceSource source(layer_, c.mode, c.id, c.mode == CaptureMode::input ? SourceKind::mic : SourceKind::system,
                        timing_);
    auto result = start(source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_EQ(layer_->live_streams(), 0u);
    // The failed start released the ring's writing end, and the source can be started again.
    auto again = start(source);
    // Getting the same text again, and not the one for a source already running, shows that the
    // failed attempt left no running state behind.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), c.text);
  }
}

TEST_F(CaptureTest, ErrorsReachTheSupervisorButXrunsAreOnlyCountedAndLoggedAtStop) {
  FakeDevice d = device("mic", kMic);
  d.first_buffer_delay = milliseconds(0);
  layer_->add_device(d);
  layer_->set_default_input("mic");
  auto source = mic();
  SourceLog log;
  ASSERT_TRUE(start(*source));
  // These three xruns must not show up in errors(); they only feed the count that stop logs.
  for (int i = 0; i < 3; ++i) layer_->raise_error("mic", {StreamErrorKind::buffer_xrun, ""});
  layer_->raise_error("mic", {StreamErrorKind::device_not_available, ""});
  layer_->raise_error("mic", {StreamErrorKind::backend, "server said no"});
  // An error without a message is reported by the description of its kind, one with a message by
  // that message.
  EXPECT_EQ(errors(), (std::vector<std::string>{"The requested device is no longer available.", "server said no"}));
  source->stop();
  EXPECT_EQ(layer_->live_streams(), 0u);
  // A second stop does nothing: the single log line expected below shows that the xrun summary is
  // not written twice.
  source->stop();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"mic 来源期间出现 3 次 xrun(数据不连续 / 过载),未中断录音"});
}

TEST_F(CaptureTest, StartOnARunningSourceFailsAndLeavesItRunning) {
  layer_->add_device(device("speaker", kSpeaker, {1, 48000, SampleFormat::F32}));
  auto source = system("speaker");
  ASSERT_TRUE(start(*source));
  // The fixture's start() is bypassed because it would replace reader_, and the drain below must
  // read the ring of the first start.
  auto [writer, reader] = SampleRing::create(16);
  auto second = source->start(std::move(writer), error_sender());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "状态不允许该操作:来源已在运行");
  EXPECT_EQ(layer_->live_streams(), 1u);
  EXPECT_TRUE(layer_->deliver("speaker", std::vector<float>{0.5f}));
  EXPECT_EQ(drain(), std::vector<float>{0.5f});
}

TEST_F(CaptureTest, StopReleasesTheStreamAndTheSourceStartsAgainWithANewRing) {
  layer_->add_device(device("speaker", kSpeaker, {1, 48000, SampleFormat::F32}));
  auto source = system("speaker");
  ASSERT_TRUE(start(*source));
  source->stop();
  EXPECT_EQ(layer_->live_streams(), 0u);
  // With the stream released, the fake finds nothing to deliver to and answers false, so 1.0
  // reaches no ring.
  EXPECT_FALSE(layer_->deliver("speaker", std::vector<float>{1.0f}));
  ASSERT_TRUE(start(*source));
  EXPECT_TRUE(layer_->deliver("speaker", std::vector<float>{0.25f}));
  EXPECT_EQ(drain(), std::vector<float>{0.25f});
  source.reset();  // released without stop: the stream goes with it
  EXPECT_EQ(layer_->live_streams(), 0u);
  // streams() also keeps released streams, so two entries with none live mean one stream per
  // successful start.
  EXPECT_EQ(layer_->streams().size(), 2u);
}

TEST_F(CaptureTest, AFullRingLosesTheNewestSamplesSilently) {
  layer_->add_device(device("speaker", kSpeaker, {1, 48000, SampleFormat::F32}));
  auto source = system("speaker");
  // With room for four samples, the first batch leaves one place. Of 4, 5, 6 only the 4 is stored:
  // a batch is cut at the free space, not refused whole, and older samples are not overwritten.
  auto [writer, reader] = SampleRing::create(4);
  reader_ = std::move(reader);
  ASSERT_TRUE(source->start(std::move(writer), error_sender()));
  layer_->deliver("speaker", std::vector<float>{1, 2, 3});
  layer_->deliver("speaker", std::vector<float>{4, 5, 6});
  EXPECT_EQ(drain(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace mavren::audio
