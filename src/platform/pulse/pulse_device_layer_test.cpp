/*
 * Checks the device layer, and the capture and session code built on it, against a sound server
 * started for the tests. The fixture's tests share one daemon but get a layer of their own, so a
 * test that changes the server's devices or defaults puts them back. Audio is checked by playing a
 * tone, collecting one second of it from the sample ring and measuring its power at and beside the
 * tone's frequency. The tests that freeze or end a server start a separate daemon, and the last
 * one points a layer at an address without a server.
 */
#include "platform/pulse/pulse_device_layer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <variant>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/session.h"
#include "audio/track_writer_testing.h"
#include "platform/pulse/answer_watch.h"
#include "tests/support/goertzel.h"
#include "tests/support/pulse_daemon.h"

namespace mavren::platform::pulse {
namespace {

using audio::AudioDeviceInfo;
using audio::DeviceKind;
using test::PulseDaemon;
using namespace std::chrono_literals;

// Starts at `which` and steps a whole frame at a time: for 2 channels and `which` 1 it takes
// indexes 1, 3, 5. `channels` must be above zero, or the step is zero and the loop does not end.
std::vector<float> channel(const std::vector<float>& interleaved, int channels, int which) {
  std::vector<float> out;
  for (std::size_t i = static_cast<std::size_t>(which); i < interleaved.size(); i += static_cast<std::size_t>(channels)) {
    out.push_back(interleaved[i]);
  }
  return out;
}

class PulseLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = PulseDaemon::start();
    ASSERT_TRUE(started) << started.error();
    // The suite takes ownership as a raw pointer, because the daemon has to outlive the single
    // fixture objects; TearDownTestSuite deletes it.
    daemon_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }

  // gtest builds a new fixture object for each test, so no test inherits a connection from the one
  // before. It is shared because the device sources take the layer as a shared pointer.
  std::shared_ptr<PulseDeviceLayer> layer_ = std::make_shared<PulseDeviceLayer>(daemon_->server());

  // One second of interleaved 48 kHz audio from 100 ms after a tone starts, so a player that is slow to
  // begin (a busy machine) does not put silence into the window; empty when no tone arrives within 10 s.
  static std::vector<float> collect_tone(audio::SampleRing::Reader& reader, std::size_t channels) {
    // Keeps all that was popped, so `onset` and the window's start remain valid indexes while more
    // audio arrives.
    std::vector<float> all;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t onset = 0;
    bool heard = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reader.pop_all(all) == 0) std::this_thread::sleep_for(5ms);
      // The scan resumes where the last pass ended. The increment still runs after the hit, which
      // leaves `onset` one past the first loud sample.
      for (; !heard && onset < all.size(); ++onset) heard = std::abs(all[onset]) > 0.05f;
      // Dividing and multiplying by `channels` puts the start on a frame boundary, so index 0 of
      // the result is channel 0. In stereo with the first loud sample at 9600, onset is 9601, its
      // frame 4800, and the window begins at frame 9600, sample 19200. The tone must therefore
      // last about 1.1 s past its onset.
      const std::size_t begin = (onset / channels + 4800) * channels;
      if (heard && all.size() >= begin + 48000 * channels) {
        return std::vector<float>(all.begin() + begin, all.begin() + begin + 48000 * channels);
      }
    }
    return {};
  }

  static PulseDaemon* daemon_;
};
PulseDaemon* PulseLayerTest::daemon_ = nullptr;

TEST_F(PulseLayerTest, ListsTheDaemonsDevicesWithTheirDefaults) {
  const std::vector<AudioDeviceInfo> expected{
      // The two sinks' monitors are sources too; the list leaves them out by name.
      {"vmic", "Virtual_Mic", DeviceKind::input, true},
      {"vsink", "Virtual_Speaker", DeviceKind::output, true},
      {"micfeed", "Mic_Feed", DeviceKind::output, false},
  };
  EXPECT_EQ(audio::list_devices(*layer_), expected);

  auto all = layer_->devices();
  ASSERT_TRUE(all) << all.error().message;
  // The three listed devices plus the monitors of the two sinks: devices() reports the monitors
  // that list_devices leaves out.
  EXPECT_EQ(all->size(), 5u);

  auto speaker = layer_->find_device("vsink");
  ASSERT_TRUE(speaker);
  EXPECT_EQ((*speaker)->direction(), audio::DeviceDirection::render);
  EXPECT_EQ((*speaker)->default_config(audio::DeviceDirection::render),
            (audio::StreamConfig{2, 48000, audio::SampleFormat::F32}));
  // A sink offers no capture format of its own, although an input stream can be opened on it for
  // loopback. The list of capture configurations is a success with nothing in it, not an error.
  EXPECT_FALSE((*speaker)->default_config(audio::DeviceDirection::capture));
  EXPECT_TRUE((*speaker)->supported_configs(audio::DeviceDirection::capture)->empty());
  EXPECT_FALSE(layer_->find_device("no-such-device"));
  EXPECT_FALSE(layer_->find_device(""));
}

TEST_F(PulseLayerTest, AMonitorThatIsTheServersDefaultSourceIsNoDefaultMicrophone) {
  ASSERT_TRUE(daemon_->pactl({"set-default-source", std::string(PulseDaemon::kSpeaker) + ".monitor"}));
  // Puts the default microphone back when the test returns, also after a failed ASSERT. The daemon
  // is shared, and the listing test expects "vmic" to be the default.
  struct Restore {
    PulseDaemon* daemon;
    ~Restore() { (void)daemon->pactl({"set-default-source", std::string(PulseDaemon::kMicrophone)}); }
  } restore{daemon_};
  EXPECT_EQ(layer_->default_input_device(), nullptr);
  // Nor is it listed as a microphone; the speaker stays the default output.
  const std::vector<AudioDeviceInfo> expected{
      {"vmic", "Virtual_Mic", DeviceKind::input, false},
      {"vsink", "Virtual_Speaker", DeviceKind::output, true},
      {"micfeed", "Mic_Feed", DeviceKind::output, false},
  };
  EXPECT_EQ(audio::list_devices(*layer_), expected);
  // A microphone asked for the default input does not start on it.
  auto mic = audio::DeviceSource::microphone(layer_, std::nullopt);
  // A small ring is enough, as the start has to fail before any audio flows.
  auto [writer, reader] = audio::SampleRing::create(1024);
  auto result = mic->start(std::move(writer), [](std::string) {});
  ASSERT_FALSE(result);
  // The message says that the default microphone was not found: a monitor as default source counts
  // as having no default at all.
  EXPECT_EQ(result.error().display(), "找不到音频设备:默认麦克风");
}

TEST_F(PulseLayerTest, LoopbackOfTheSpeakerCapturesTheToneItPlays) {
  auto source = audio::DeviceSource::system_sound(layer_, std::nullopt);
  auto [writer, reader] = audio::SampleRing::create(audio::SampleRing::kSessionCapacity);
  std::vector<std::string> errors;
  // The capture starts before the player, so the ring sees the tone's beginning and collect_tone
  // can find the onset.
  auto format = source->start(std::move(writer), [&](std::string e) { errors.push_back(std::move(e)); });
  ASSERT_TRUE(format) << format.error().display();
  EXPECT_EQ(*format, (audio::CaptureFormat{48000, 2}));

  auto player = daemon_->play_tone(PulseDaemon::kSpeaker, 1000, 3.0, 0.5f);
  ASSERT_TRUE(player) << player.error();
  std::vector<float> tail = collect_tone(reader, 2);
  source->stop();
  // collect_tone returns nothing on a timeout; stopping here keeps the power checks from running
  // on an empty window.
  ASSERT_EQ(tail.size(), 48000u * 2);
  for (int c = 0; c < 2; ++c) {
    const auto left = channel(tail, 2, c);
    // One second at 48 kHz holds a whole number of cycles of 500, 1000 and 1500 Hz, so a clean
    // 1000 Hz sine leaves next to nothing at the other two. The limit of a thousandth is 30 dB
    // below the tone; gaps or a wrong sample rate would spread power or move it.
    const double at_tone = test::goertzel_power(left, 1000, 48000);
    EXPECT_NEAR(at_tone, 0.0625, 0.01) << "channel " << c;  // amplitude 0.5 → (0.5/2)^2
    EXPECT_LT(test::goertzel_power(left, 1500, 48000), at_tone / 1000);
    EXPECT_LT(test::goertzel_power(left, 500, 48000), at_tone / 1000);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(PulseLayerTest, TheVirtualMicrophoneCapturesWhatIsFedToIt) {
  // Here the feed begins before the capture, so the first samples may already be loud;
  // collect_tone still skips 100 ms from the first loud one.
  auto feed = daemon_->feed_microphone(440, 4.0, 0.5f);
  ASSERT_TRUE(feed) << feed.error();
  auto source = audio::DeviceSource::microphone(layer_, std::string(PulseDaemon::kMicrophone));
  auto [writer, reader] = audio::SampleRing::create(audio::SampleRing::kSessionCapacity);
  auto format = source->start(std::move(writer), [](std::string) {});
  ASSERT_TRUE(format) << format.error().display();
  EXPECT_EQ(*format, (audio::CaptureFormat{48000, 1}));
  std::vector<float> tail = collect_tone(reader, 1);
  source->stop();
  ASSERT_EQ(tail.size(), 48000u);
  const double at_tone = test::goertzel_power(tail, 440, 48000);
  EXPECT_NEAR(at_tone, 0.0625, 0.01);
  // 880 Hz is the tone's second harmonic, which distortion on the way would raise.
  EXPECT_LT(test::goertzel_power(tail, 880, 48000), at_tone / 1000);
}

TEST_F(PulseLayerTest, ASinkLoadedAndUnloadedIsAChangeAfterTwoPolls) {
  audio::DeviceListDebouncer debouncer;
  // The first list is just the baseline and reports no change. After that a different list has to
  // be seen in two polls running before update() returns it.
  EXPECT_FALSE(debouncer.update(audio::list_devices(*layer_)));
  auto module = daemon_->pactl({"load-module", "module-null-sink", "sink_name=extra",
                                "sink_properties=device.description=Extra_Speaker"});
  ASSERT_TRUE(module) << module.error();
  EXPECT_FALSE(debouncer.update(audio::list_devices(*layer_)));
  auto changed = debouncer.update(audio::list_devices(*layer_));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->back(), (AudioDeviceInfo{"extra", "Extra_Speaker", DeviceKind::output, false}));

  // load-module prints the new module's index and a line end; the index alone is what
  // unload-module takes. Unloading also gives the shared daemon its usual devices back.
  ASSERT_TRUE(daemon_->pactl({"unload-module", module->substr(0, module->find('\n'))}));
  EXPECT_FALSE(debouncer.update(audio::list_devices(*layer_)));
  changed = debouncer.update(audio::list_devices(*layer_));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 3u);
}

TEST_F(PulseLayerTest, NoCallbackRunsAfterReleaseAndALostDeviceIsReported) {
  auto module = daemon_->pactl({"load-module", "module-null-sink", "sink_name=doomed"});
  ASSERT_TRUE(module) << module.error();
  auto device = layer_->find_device("doomed");
  ASSERT_TRUE(device);

  // Written by the stream's callbacks and read by the test under `mutex`. The callbacks hold
  // shared pointers to it, so it lives as long as they do.
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t buffers = 0;
    std::vector<audio::StreamError> errors;
  };
  auto seen = std::make_shared<Seen>();
  // Used twice, for the release and for the lost device. "doomed" is a sink, so the stream records
  // its monitor, and it asks for I16 to see that the buffers come in the requested format, not in
  // the F32 the layer gives as a sink's default.
  auto open = [&] {
    return (*device)->build_input_stream(
        {2, 48000, audio::SampleFormat::I16},
        [seen](const audio::InputBuffer& b) {
          EXPECT_EQ(b.format, audio::SampleFormat::I16);
          std::lock_guard lock(seen->mutex);
          ++seen->buffers;
          seen->cv.notify_all();
        },
        [seen](const audio::StreamError& e) {
          std::lock_guard lock(seen->mutex);
          seen->errors.push_back(e);
          seen->cv.notify_all();
        });
  };
  // Evaluates the predicate with the mutex held and returns false after 10 s without a match, so a
  // missing callback fails the test instead of hanging it.
  auto wait_for = [&](auto predicate) {
    std::unique_lock lock(seen->mutex);
    return seen->cv.wait_for(lock, 10s, [&] { return predicate(*seen); });
  };

  auto stream = open();
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  // An idle null sink renders in blocks of up to 2 s before it takes up the stream's latency request.
  ASSERT_TRUE(wait_for([](Seen& s) { return s.buffers >= 3; }));
  // Destroying the stream has to end its callbacks before it returns. The count is taken right
  // after, and the 200 ms that follow would bring about ten more buffers from a stream still
  // running.
  stream->reset();
  std::size_t at_release;
  {
    std::lock_guard lock(seen->mutex);
    at_release = seen->buffers;
  }
  std::this_thread::sleep_for(200ms);  // a live stream delivers a buffer every 20 ms
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->buffers, at_release);
  }

  stream = open();
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->play());
  // The sink goes away under a playing stream, which must arrive as an error callback.
  ASSERT_TRUE(daemon_->pactl({"unload-module", module->substr(0, module->find('\n'))}));
  ASSERT_TRUE(wait_for([](Seen& s) { return !s.errors.empty(); }));
  // The stream is still alive and may report more, hence the lock. It is declared after `stream`,
  // so it is released before the stream is destroyed and a callback waiting for the mutex can
  // finish.
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->errors[0].kind, audio::StreamErrorKind::device_not_available);
}

TEST_F(PulseLayerTest, AnInputDeviceNamedForLoopbackAndAMissingDeviceFailToStart) {
  auto system = audio::DeviceSource::system_sound(layer_, std::string(PulseDaemon::kMicrophone));
  auto [writer, reader] = audio::SampleRing::create(1024);
  auto result = system->start(std::move(writer), [](std::string) {});
  ASSERT_FALSE(result);
  // The device exists but has the wrong direction, so this is a configuration error; the unknown
  // id below gives "device not found" instead.
  EXPECT_EQ(result.error().display(), "音频设备错误:没有可用的流配置:\"vmic\" is not an output device");

  auto mic = audio::DeviceSource::microphone(layer_, std::string("gone"));
  // The first writer was moved into start(), so the second attempt needs a ring of its own.
  auto [writer2, reader2] = audio::SampleRing::create(1024);
  result = mic->start(std::move(writer2), [](std::string) {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "找不到音频设备:gone");
}

TEST(PulseDaemon, IsStoppedByItsPidWithItsFolder) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  const pid_t pid = (*daemon)->pid();
  const auto dir = (*daemon)->runtime_dir();
  // Signal 0 sends nothing and just tells whether the process exists. A child that has ended but
  // was not waited for still counts as existing, so the -1 below also shows that the daemon was
  // reaped.
  EXPECT_EQ(kill(pid, 0), 0);
  daemon->reset();
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PulseLayerWithStoppedServer, ListsNothingWithinSecondsAndListsAgainWhenItRuns) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  PulseDeviceLayer layer((*daemon)->server());
  const std::vector<AudioDeviceInfo> running = audio::list_devices(layer);
  ASSERT_FALSE(running.empty());

  const pid_t pid = (*daemon)->pid();
  // A stopped process keeps its sockets open, so the client sees no lost connection, just a server
  // that does not answer.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto before = std::chrono::steady_clock::now();
  // Runs on another thread so that the wait can be bounded. The future's destructor waits for the
  // task, which is why the server is resumed before an assertion can leave the test.
  auto pending = std::async(std::launch::async, [&] { return audio::list_devices(layer); });
  const bool returned = pending.wait_for(15s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - before;
  kill(pid, SIGCONT);  // lets a hanging call end, so the test can finish either way
  ASSERT_TRUE(returned) << "the device list waited on the stopped server";
  EXPECT_TRUE(pending.get().empty());
  // The list asks four questions; only the first waits on the hung server.
  EXPECT_LT(took, kAnswerLimit + 2s);

  std::vector<AudioDeviceInfo> again;
  // For a while after the timeout the layer fails calls at once without asking the server, so the
  // first lists may be empty even though it runs again.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       again.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    again = audio::list_devices(layer);
  }
  EXPECT_EQ(again, running);
}

// The sound server stopped (SIGSTOP) for seconds during a microphone-only recording: the microphone's stream
// neither fails nor ends, it only goes quiet. The stall is reported as the source's failure, the source is
// opened anew once the server answers, and the track keeps the session's length (the lost time filled).
TEST(PulseLayerWithStoppedServer, AStalledMicrophoneIsReportedAndItsTrackKeepsTheSessionsLength) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  auto tone = (*daemon)->feed_microphone(440.0, 60);
  ASSERT_TRUE(tone) << tone.error();
  audio::testing::TempDir dir;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<audio::SessionEvent> events;  // all but levels, guarded by mutex
  std::uint64_t levels = 0;                  // guarded by mutex
  audio::SessionConfig config;
  config.folder = dir.path() / "recording";
  config.mode = audio::RecordingMode::mic;
  config.processing = {audio::SourceProcessing{}, audio::SourceProcessing{}, 0};
  config.device_layer = std::make_shared<PulseDeviceLayer>((*daemon)->server());
  // Captures the locals by reference; `session` is declared after them and so is destroyed first.
  // Levels are merely counted, as they arrive all the time, and the waiter is notified after the
  // lock is released.
  config.sink = [&](audio::SessionEvent event) {
    {
      std::lock_guard lock(mutex);
      if (std::holds_alternative<audio::LevelEvent>(event)) {
        ++levels;
      } else {
        events.push_back(std::move(event));
      }
    }
    changed.notify_all();
  };
  // The argument serves just to name the event type. Call it with `mutex` held while the session
  // runs.
  auto seen = [&]<class T>(T) {
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); });
  };

  using std::chrono::steady_clock;
  const auto calling_start = steady_clock::now();
  auto session = audio::AudioSession::start(config);
  ASSERT_TRUE(session) << session.error().display();
  const auto started = steady_clock::now();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return levels > 10; })) << "the microphone delivers nothing";
  }
  const pid_t pid = (*daemon)->pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Longer than the 2 s of silence after which the microphone is reported as failed.
  std::this_thread::sleep_for(4s);
  {
    std::unique_lock lock(mutex);
    // The baseline is read before the server resumes, so levels after the stall count towards the
    // ten. The mutex is free during the kill so the sink is not held up.
    const std::uint64_t before = levels;
    lock.unlock();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    lock.lock();
    // Sound again, from the source opened anew once a failure was reported.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] {
      // A reported failure must have been answered by a recovery or a loss before the new levels
      // count. Accepting a loss ends the wait early and leaves the failure to the exact comparison
      // below.
      const bool settled = !seen(audio::SourceFailedEvent{}) || seen(audio::SourceRecoveredEvent{}) ||
                           seen(audio::SourceLostEvent{});
      return settled && levels > before + 10;
    })) << "no sound after the stall";
  }
  const auto calling_stop = steady_clock::now();
  auto stopped = (*session)->stop();
  const auto stopped_at = steady_clock::now();
  ASSERT_TRUE(stopped) << stopped.error().display();

  // Read without the lock, which relies on the sink getting no more events once stop() has
  // returned.
  std::vector<std::string> sources;
  for (const auto& event : events) {
    if (std::holds_alternative<audio::SourceFailedEvent>(event) ||
        std::holds_alternative<audio::SourceRecoveredEvent>(event) ||
        std::holds_alternative<audio::SourceLostEvent>(event)) {
      sources.push_back(json::write_text(event));
    }
  }
  // Says that the microphone has sent no audio for 2 seconds and the sound service may have
  // stopped responding. The comparison wants exactly one failure followed by one recovery, and no
  // loss.
  const std::string failed = R"({"type":"source_failed","source":"mic","message":")"
                             "麦克风已 2 秒没有送来音频数据,声音服务可能已停止响应\"}";
  EXPECT_EQ(sources, (std::vector<std::string>{failed, R"({"type":"source_recovered","source":"mic"})"}));
  // As long as the session ran, stall included, give or take 0.3 s (the start and the stop themselves take a
  // while on a busy machine, so the bounds are taken around them).
  ASSERT_EQ(stopped->tracks.size(), 1u);
  const auto ms = [](steady_clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  const auto wav = audio::testing::read_wav(stopped->tracks[0].path);
  ASSERT_TRUE(wav);
  const double track_ms = static_cast<double>(wav->samples.size()) * 1000.0 / audio::kSampleRate;
  // With 1 s to start, 7 s between and 0.5 s to stop, the track may last from 6700 to 8800 ms.
  // Leaving out the 4 s stall would put it far below the lower bound.
  EXPECT_GE(track_ms, ms(calling_stop - started) - 300.0);
  EXPECT_LE(track_ms, ms(stopped_at - calling_start) + 300.0);
}

TEST(PulseLayerWithoutServer, HasNoDevicesAndNoDefaults) {
  const auto dir = std::filesystem::temp_directory_path() / "mavren-no-pulse";
  PulseDeviceLayer layer("unix:" + (dir / "native").string());
  EXPECT_FALSE(layer.devices());
  EXPECT_EQ(layer.default_input_device(), nullptr);
  EXPECT_TRUE(audio::list_devices(layer).empty());
  // The source shares ownership of its layer, so it gets one on the heap instead of the local
  // `layer`.
  auto mic = audio::DeviceSource::microphone(std::make_shared<PulseDeviceLayer>("unix:" + (dir / "native").string()),
                                             std::nullopt);
  auto [writer, reader] = audio::SampleRing::create(1024);
  auto result = mic->start(std::move(writer), [](std::string) {});
  ASSERT_FALSE(result);
  // A server that cannot be reached reads the same to the user as a missing default microphone.
  EXPECT_EQ(result.error().display(), "找不到音频设备:默认麦克风");
}

}  // namespace
}  // namespace mavren::platform::pulse
