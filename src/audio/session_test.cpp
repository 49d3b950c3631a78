#include "audio/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "audio/track_writer_testing.h"
#include "audio/transcriber.h"
#include "tests/support/fake_device_layer.h"

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;
using test::FakeDevice;
using test::FakeDeviceLayer;
using testing::TempDir;

// The names of the process's threads, as the OS keeps them.
std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::multiset<std::string> added(const std::multiset<std::string>& before, const std::multiset<std::string>& now) {
  std::multiset<std::string> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(out, out.begin()));
  return out;
}

// The threads started since `before`, once each has given itself its name (a new thread starts with its
// creator's).
std::multiset<std::string> added_threads(const std::multiset<std::string>& before) {
  std::multiset<std::string> now;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    now = added(before, thread_names());
  } while (std::any_of(now.begin(), now.end(), [&](const std::string& n) { return before.contains(n); }) &&
           std::chrono::steady_clock::now() < deadline);
  return now;
}

class Events {
 public:
  EventSink sink() {
    return [this](SessionEvent event) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      changed_.notify_all();
      if (on_event) on_event(event);
    };
  }
  // Runs on the thread that reported the event, after it was recorded. Set before the session starts.
  std::function<void(const SessionEvent&)> on_event;
  // Every event but levels and silence, as JSON.
  std::vector<std::string> states_and_sources() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (!std::holds_alternative<LevelEvent>(e) && !std::holds_alternative<SourceSilentEvent>(e)) {
        out.push_back(json::write_text(e));
      }
    }
    return out;
  }
  // Waits (real time) until `count` events of type T have arrived.
  template <class T>
  bool wait_for(std::ptrdiff_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::count_if(events_.begin(), events_.end(),
                           [](const auto& e) { return std::holds_alternative<T>(e); }) >= count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionEvent> events_;
};

std::string state_json(SessionState s) { return json::write_text(SessionEvent{StateEvent{s}}); }

// A 16 kHz mono device, so that samples reach the tracks one for one.
FakeDevice device(std::string id, DeviceDirection direction) {
  FakeDevice d;
  d.name = id;
  d.id = std::move(id);
  d.direction = direction;
  d.default_config = StreamConfig{1, 16000, SampleFormat::F32};
  return d;
}

FakeDevice microphone() {
  FakeDevice mic = device("mic", DeviceDirection::capture);
  mic.first_buffer_delay = 0ms;  // the first buffer arrives on play, so the start does not wait
  mic.first_buffer = std::vector<float>(kFrameSamples, 0.25f);
  return mic;
}

FakeDevice speaker() { return device("speaker", DeviceDirection::render); }

ProcessingOptions processing_off() { return {SourceProcessing{}, SourceProcessing{}, 0}; }

// The supervisor's restart waits counted instead of slept: unit 1000 virtual ms, steps of 100.
class VirtualWaits {
 public:
  SupervisorTiming timing() {
    return {20ms, 100ms, 1000ms, [this](std::chrono::milliseconds step) {
              const auto total = waited_ms.fetch_add(step.count()) + step.count();
              if (on_step) on_step(total);
            }};
  }
  std::atomic<std::int64_t> waited_ms{0};
  std::function<void(std::int64_t total_ms)> on_step;  // runs on the supervisor thread
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    layer_->add_device(microphone());
    layer_->add_device(speaker());
    layer_->set_default_input("mic");
    layer_->set_default_output("speaker");
  }

  SessionConfig config(RecordingMode mode, ProcessingOptions processing = processing_off()) {
    SessionConfig c;
    c.folder = dir_.path() / "rec" / "one";
    c.mode = mode;
    c.processing = processing;
    c.sink = events_.sink();
    c.device_layer = layer_;
    c.clock = clock_;
    c.supervisor_timing = waits_.timing();
    return c;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeDeviceLayer> layer_ = std::make_shared<FakeDeviceLayer>();
  Events events_;
  VirtualWaits waits_;
};

TEST_F(SessionTest, StatesOfARecordingAndTheRefusedTransitions) {
  auto session = AudioSession::start(config(RecordingMode::both));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  auto& s = **session;
  EXPECT_EQ(s.state(), SessionState::recording);

  EXPECT_TRUE(s.pause().has_value());
  auto again = s.pause();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, AudioErrorKind::InvalidState);
  EXPECT_EQ(again.error().detail, "只有录音中才能暂停");
  EXPECT_EQ(s.state(), SessionState::paused);
  EXPECT_TRUE(s.resume().has_value());
  auto resumed_again = s.resume();
  ASSERT_FALSE(resumed_again.has_value());
  EXPECT_EQ(resumed_again.error().detail, "只有暂停中才能继续");
  EXPECT_EQ(s.state(), SessionState::recording);
  EXPECT_TRUE(s.pause().has_value());

  auto stopped = s.stop();  // stopping while paused is fine
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_EQ(stopped->folder, dir_.path() / "rec" / "one");
  ASSERT_EQ(stopped->tracks.size(), 2u);
  EXPECT_EQ(stopped->tracks[0].source, SourceKind::mic);
  EXPECT_EQ(stopped->tracks[1].source, SourceKind::system);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rec" / "one" / "mic.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rec" / "one" / "system.wav"));
  EXPECT_EQ(events_.states_and_sources(),
            (std::vector<std::string>{state_json(SessionState::starting), state_json(SessionState::recording),
                                      state_json(SessionState::paused), state_json(SessionState::recording),
                                      state_json(SessionState::paused), state_json(SessionState::stopping),
                                      state_json(SessionState::idle)}));
  EXPECT_FALSE(s.stop().has_value());  // spent
  EXPECT_FALSE(s.pause().has_value());
}

// Which threads a recording runs, by mode and processing; none of them outlives the stop.
TEST_F(SessionTest, ThreadsOfEachModeAreNamedAndAllEndWithTheStop) {
  struct Case {
    RecordingMode mode;
    ProcessingOptions processing;
    std::multiset<std::string> threads;
  };
  const Case cases[] = {
      {RecordingMode::mic, ProcessingOptions{},
       {"audio-mic", "pipeline-mic", "supervisor-mic", "audio-writer", "audio-processor"}},
      {RecordingMode::both, ProcessingOptions{},
       {"audio-mic", "pipeline-mic", "supervisor-mic", "audio-system", "pipeline-system", "supervisor-syst",
        "audio-writer", "audio-processor"}},
      {RecordingMode::both, processing_off(),
       {"audio-mic", "pipeline-mic", "supervisor-mic", "audio-system", "pipeline-system", "supervisor-syst",
        "audio-writer"}},
      // The default options ask for a microphone processor, which is built even without a microphone.
      {RecordingMode::system, ProcessingOptions{},
       {"audio-system", "pipeline-system", "supervisor-syst", "audio-writer", "audio-processor"}},
      {RecordingMode::system, processing_off(), {"audio-system", "pipeline-system", "supervisor-syst", "audio-writer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.mode)));
    const auto before = thread_names();
    auto session = AudioSession::start(config(c.mode, c.processing));
    ASSERT_TRUE(session.has_value()) << session.error().display();
    EXPECT_EQ(added_threads(before), c.threads);
    ASSERT_TRUE((*session)->stop().has_value());
    EXPECT_EQ(thread_names(), before);
    EXPECT_EQ(layer_->live_streams(), 0u);
    std::filesystem::remove_all(dir_.path() / "rec");
  }
}

TEST_F(SessionTest, EverySampleDeliveredBeforeTheStopReachesItsTrack) {
  auto session = AudioSession::start(config(RecordingMode::both));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  ASSERT_TRUE(layer_->deliver("mic", std::vector<float>(4800, 0.5f)));
  ASSERT_TRUE(layer_->deliver("speaker", std::vector<float>(3200, -0.5f)));
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();

  // The microphone's first buffer (160 samples) and then what was delivered; the system track is brought to
  // the same length with silence at its end.
  ASSERT_EQ(stopped->tracks.size(), 2u);
  EXPECT_EQ(stopped->tracks[0].samples, 4960u);
  EXPECT_EQ(stopped->tracks[1].samples, 4960u);
  EXPECT_EQ(stopped->duration_ms, 310u);
  auto mic = testing::read_wav(stopped->tracks[0].path);
  auto system = testing::read_wav(stopped->tracks[1].path);
  ASSERT_TRUE(mic && system);
  ASSERT_EQ(mic->samples.size(), 4960u);
  EXPECT_NEAR(mic->samples[0], 8192, 2);
  EXPECT_NEAR(mic->samples[4959], 16384, 2);
  EXPECT_NEAR(system->samples[3199], -16384, 2);
  EXPECT_EQ(system->samples[3200], 0);
}

TEST_F(SessionTest, PausedTimeIsNotCountedOrPadded) {
  // A first buffer short of a frame: no frame reaches the writer before the one delivered at the end, so
  // what the writer does depends on the clock alone.
  auto mic = microphone();
  mic.first_buffer.resize(16);
  layer_->remove_device("mic");
  layer_->add_device(mic);
  auto session = AudioSession::start(config(RecordingMode::mic));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  clock_->advance(1s);
  ASSERT_TRUE((*session)->pause().has_value());
  clock_->advance(5s);
  ASSERT_TRUE((*session)->resume().has_value());
  clock_->advance(1s);
  // The source fails and is restarted: its track is brought to the clock of the restart.
  ASSERT_TRUE(layer_->raise_error("mic", {StreamErrorKind::backend, "stream broke"}));
  ASSERT_TRUE(events_.wait_for<SourceRecoveredEvent>());
  ASSERT_TRUE(layer_->deliver("mic", std::vector<float>(kFrameSamples, 0.5f)));
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  // The restarted source's frame found its track 2 s behind and padded it with silence; the 5 s of pause
  // count for nothing.
  EXPECT_EQ(stopped->tracks[0].samples, 32000u + kFrameSamples);
  EXPECT_EQ(stopped->duration_ms, 2010u);
}

TEST_F(SessionTest, AudioOfAStalledSourceThatArrivesLateStaysInLineAndAddsNoSilence) {
  auto session = AudioSession::start(config(RecordingMode::both));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // The speaker's match for the microphone's first buffer, then one 10 ms buffer per step, each step's own
  // value on both; the system source stalls for 1.5 s and then hands over all it buffered at once.
  ASSERT_TRUE(layer_->deliver("speaker", microphone().first_buffer));
  const auto buffer = [](int step) { return std::vector<float>(kFrameSamples, static_cast<float>(step + 1) / 400.0f); };
  std::vector<int> held;
  for (int step = 0; step < 300; ++step) {
    ASSERT_TRUE(layer_->deliver("mic", buffer(step)));
    const bool stalled = step >= 100 && step < 250;
    if (stalled) {
      held.push_back(step);
    } else {
      for (int late : std::exchange(held, {})) ASSERT_TRUE(layer_->deliver("speaker", buffer(late)));
      ASSERT_TRUE(layer_->deliver("speaker", buffer(step)));
    }
    clock_->advance(10ms);
  }
  auto stopped = (*session)->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  ASSERT_EQ(stopped->tracks.size(), 2u);
  EXPECT_EQ(stopped->tracks[0].samples, 301u * kFrameSamples);  // the recording's 3.01 s, nothing more
  auto mic = testing::read_wav(stopped->tracks[0].path);
  auto system = testing::read_wav(stopped->tracks[1].path);
  ASSERT_TRUE(mic && system);
  EXPECT_EQ(std::count(system->samples.begin(), system->samples.end(), 0), 0);
  EXPECT_TRUE(mic->samples == system->samples);  // sample for sample in line
}

TEST_F(SessionTest, AWriterThatDiesFailsTheStopWithoutKillingTheProcess) {
  events_.on_event = [](const SessionEvent& event) {
    if (std::holds_alternative<LevelEvent>(event)) throw std::runtime_error("sink broke");
  };
  const auto before = thread_names();
  auto session = AudioSession::start(config(RecordingMode::mic));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  clock_->advance(100ms);  // the next frame is due a level event
  ASSERT_TRUE(layer_->deliver("mic", std::vector<float>(kFrameSamples, 0.5f)));
  ASSERT_TRUE(events_.wait_for<LevelEvent>());
  auto stopped = (*session)->stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, AudioErrorKind::Device);
  EXPECT_EQ(stopped.error().detail, "写盘线程异常退出");
  EXPECT_EQ(events_.states_and_sources().back(), state_json(SessionState::stopping));  // no `idle`
  EXPECT_EQ(thread_names(), before);
  EXPECT_EQ(layer_->live_streams(), 0u);
}

TEST_F(SessionTest, ATranscriberOnTheMainBusHearsTheRecordingAndEndsWithIt) {
  auto cfg = config(RecordingMode::both);
  std::mutex mutex;
  std::vector<std::string> transcript;
  NamedThread transcriber;
  cfg.bus_hooks.push_back([&](AudioBus& bus) {
    auto started = start_transcriber(bus, *make_transcriber(TranscriberKind::null), "rec-1",
                                     {{kSampleRate, SourceKind::mic}, {kSampleRate, SourceKind::system}},
                                     [&](TranscriptEvent event) {
                                       std::lock_guard lock(mutex);
                                       transcript.push_back(json::write_text(event));
                                     });
    ASSERT_TRUE(started.has_value());
    transcriber = std::move(*started);
  });
  auto session = AudioSession::start(std::move(cfg));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  ASSERT_TRUE(transcriber.joinable());
  ASSERT_TRUE(layer_->deliver("mic", std::vector<float>(1600, 0.5f)));
  ASSERT_TRUE((*session)->stop().has_value());
  EXPECT_EQ(transcriber.join(), std::nullopt);
  std::lock_guard lock(mutex);
  EXPECT_EQ(transcript, std::vector<std::string>{R"({"type":"done"})"});
}

TEST_F(SessionTest, AFolderThatCannotBeMadeIsIoAndTheSinkHearsNothing) {
  std::ofstream(dir_.path() / "rec") << "a file where the folder should go";
  auto session = AudioSession::start(config(RecordingMode::both));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, AudioErrorKind::Io);
  EXPECT_TRUE(events_.states_and_sources().empty());
}

TEST_F(SessionTest, ASecondSourceThatDoesNotStartUndoesTheFirst) {
  auto broken = speaker();
  broken.build_error = "device busy";
  layer_->remove_device("speaker");
  layer_->add_device(broken);
  const auto before = thread_names();
  auto session = AudioSession::start(config(RecordingMode::both, ProcessingOptions{}));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, AudioErrorKind::Device);
  EXPECT_EQ(session.error().detail, "device busy");
  EXPECT_EQ(events_.states_and_sources(), std::vector<std::string>{state_json(SessionState::starting)});
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rec" / "one" / "mic.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "rec" / "one" / "system.wav"));
  EXPECT_EQ(thread_names(), before);
  EXPECT_EQ(layer_->live_streams(), 0u);
}

TEST_F(SessionTest, ASourceThatKeepsFailingIsLostAfterFifteenSecondsOfWaits) {
  auto session = AudioSession::start(config(RecordingMode::mic));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  layer_->remove_device("mic");  // every restart finds no device
  ASSERT_TRUE(layer_->raise_error("mic", {StreamErrorKind::device_not_available, "unplugged"}));
  ASSERT_TRUE(events_.wait_for<SourceLostEvent>());
  EXPECT_EQ(waits_.waited_ms.load(), 15000);
  ASSERT_TRUE((*session)->stop().has_value());
  EXPECT_EQ(events_.states_and_sources(),
            (std::vector<std::string>{state_json(SessionState::starting), state_json(SessionState::recording),
                                      R"({"type":"source_failed","source":"mic","message":"unplugged"})",
                                      R"({"type":"source_lost","source":"mic"})", state_json(SessionState::stopping),
                                      state_json(SessionState::idle)}));
}

TEST_F(SessionTest, ASourceRecoveredAtTheSecondAttemptContinuesItsFrameNumbers) {
  auto cfg = config(RecordingMode::mic);
  auto frames = std::make_shared<std::optional<FrameReceiver>>();
  cfg.bus_hooks.push_back([frames](AudioBus& bus) { frames->emplace(bus.subscribe()); });
  // The microphone comes back during the second restart's wait.
  waits_.on_step = [this](std::int64_t total_ms) {
    if (total_ms == 1500) layer_->add_device(microphone());
  };
  // A second failure of the old stream, while its supervisor is busy with the first: never reported.
  events_.on_event = [this](const SessionEvent& event) {
    if (std::holds_alternative<SourceFailedEvent>(event)) {
      EXPECT_TRUE(layer_->raise_error("mic", {StreamErrorKind::backend, "broke again"}));
    }
  };
  auto session = AudioSession::start(std::move(cfg));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  ASSERT_TRUE(layer_->deliver("mic", std::vector<float>(320, 0.5f)));
  layer_->remove_device("mic");
  ASSERT_TRUE(layer_->raise_error("mic", {StreamErrorKind::backend, "stream broke"}));
  ASSERT_TRUE(events_.wait_for<SourceRecoveredEvent>());
  // The second failure was dropped with the old stream: a quiet period brings no further report.
  EXPECT_FALSE(events_.wait_for<SourceFailedEvent>(2, 200ms));
  EXPECT_EQ(waits_.waited_ms.load(), 3000);  // 1 s before the first attempt, 2 s before the second
  ASSERT_TRUE((*session)->stop().has_value());
  EXPECT_EQ(events_.states_and_sources(),
            (std::vector<std::string>{state_json(SessionState::starting), state_json(SessionState::recording),
                                      R"({"type":"source_failed","source":"mic","message":"stream broke"})",
                                      R"({"type":"source_recovered","source":"mic"})",
                                      state_json(SessionState::stopping), state_json(SessionState::idle)}));

  // Before the failure: the first buffer and two frames; after the restart the new stream's first buffer.
  std::vector<std::uint64_t> seqs;
  while (auto frame = (*frames)->recv_timeout(0ms)) seqs.push_back(frame->seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{0, 160, 320, 480}));
}

TEST_F(SessionTest, AStopDuringARestartWaitEndsTheSupervisorWithoutARestart) {
  auto cfg = config(RecordingMode::mic);
  cfg.supervisor_timing = {20ms, 10ms, std::chrono::minutes(10), {}};  // the wait would outlast the test
  auto session = AudioSession::start(std::move(cfg));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  ASSERT_TRUE(layer_->raise_error("mic", {StreamErrorKind::backend, "stream broke"}));
  ASSERT_TRUE(events_.wait_for<SourceFailedEvent>());
  const auto streams = layer_->streams().size();
  ASSERT_TRUE((*session)->stop().has_value());
  EXPECT_EQ(layer_->streams().size(), streams);
  EXPECT_EQ(layer_->live_streams(), 0u);
  EXPECT_EQ(events_.states_and_sources().back(), state_json(SessionState::idle));
}

// Restarts racing the stop: whichever way the race goes, nothing is left open or running after the stop,
// and no source event follows the `stopping` state.
TEST_F(SessionTest, RestartsRacingTheStopLeaveNothingRunning) {
  const auto before = thread_names();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    Events events;
    auto cfg = config(RecordingMode::both);
    cfg.sink = events.sink();
    cfg.supervisor_timing = {1ms, 1ms, 1ms, {}};
    auto session = AudioSession::start(std::move(cfg));
    ASSERT_TRUE(session.has_value()) << session.error().display();
    std::atomic<bool> done{false};
    std::thread breaker([&] {
      while (!done.load()) {
        layer_->raise_error("mic", {StreamErrorKind::backend, "x"});
        layer_->raise_error("speaker", {StreamErrorKind::backend, "y"});
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * round));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    auto stopped = (*session)->stop();
    done.store(true);
    breaker.join();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(layer_->live_streams(), 0u);
    EXPECT_EQ(thread_names(), before);
    const auto seen = events.states_and_sources();
    const auto stopping = std::find(seen.begin(), seen.end(), state_json(SessionState::stopping));
    ASSERT_NE(stopping, seen.end());
    EXPECT_EQ(std::vector<std::string>(stopping, seen.end()),
              (std::vector<std::string>{state_json(SessionState::stopping), state_json(SessionState::idle)}));
    std::filesystem::remove_all(dir_.path() / "rec");
  }
}

}  // namespace
}  // namespace mavren::audio
