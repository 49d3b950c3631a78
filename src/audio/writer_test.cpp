#include "audio/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio/track_writer_testing.h"
#include "tests/support/small_file_system.h"

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::read_wav;

AudioFrame constant_frame(SourceKind kind, float value) {
  FrameSamples samples;
  samples.fill(value);
  return AudioFrame::make(kind, 0, samples);
}

// The frame of number `index` of its source (its first sample at index * 160).
AudioFrame numbered_frame(SourceKind kind, std::uint64_t index, float value) {
  FrameSamples samples;
  samples.fill(value);
  return AudioFrame::make(kind, index * kFrameSamples, samples);
}

class Events {
 public:
  EventSink sink() {
    return [this](SessionEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_) {
      if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<SessionEvent> events_;
};

// The writer on a hand-driven clock, fed directly, one frame at a time.
class WriterTest : public ::testing::Test {
 protected:
  std::map<SourceKind, TrackEntry> open(std::initializer_list<SourceKind> kinds) {
    std::map<SourceKind, TrackEntry> tracks;
    for (auto kind : kinds) tracks.emplace(kind, *open_track(dir_.path(), kind, clock_));
    return tracks;
  }
  FrameWriter make(std::initializer_list<SourceKind> kinds, std::set<SourceKind> no_fill = {}) {
    return FrameWriter(recording_, std::move(no_fill), events_.sink(), open(kinds), clock_);
  }
  // Writes one 10 ms frame of each kind, then lets 10 ms pass.
  void tick(FrameWriter& writer, std::initializer_list<SourceKind> kinds, float value = 0.1f) {
    for (auto kind : kinds) ASSERT_TRUE(writer.write(constant_frame(kind, value)));
    clock_->advance(10ms);
  }
  std::vector<std::int16_t> samples_of(SourceKind kind) { return read_wav(dir_ / track_file_name(kind))->samples; }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingClock> recording_ = std::make_shared<RecordingClock>(clock_);
  Events events_;
};

TEST_F(WriterTest, OnlyAudioThatNoFrameWillBringIsPadded) {
  enum class Then { late, lost, restarted };
  struct Case {
    Then then;          // what became of the system source's frames while it was silent
    int silent_steps;   // 10 ms steps in which only the microphone delivered
    std::uint64_t padding;  // zeros inserted before the system source's next frame
  };
  const Case cases[] = {
      // Delivered late, back to back (a stall while the sound server buffered): nothing is missing.
      {Then::late, 150, 0},
      // Missing from the numbering (lost on a full queue): exactly those frames, however few.
      {Then::lost, 3, 480},
      {Then::lost, 150, 24'000},
      // The source restarted: the time it was down, beyond the 300 ms a track may lag.
      {Then::restarted, 30, 0},
      {Then::restarted, 31, 4960},
      {Then::restarted, 1000, 160'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.then)) + " after " + std::to_string(c.silent_steps));
    TempDir dir;
    auto clock = std::make_shared<ManualClock>();
    auto recording = std::make_shared<RecordingClock>(clock);
    auto runs = std::make_shared<SourceRuns>();
    std::map<SourceKind, TrackEntry> tracks;
    for (auto kind : {SourceKind::mic, SourceKind::system}) {
      tracks.emplace(kind, *open_track(dir.path(), kind, clock));
      runs->begin(kind, 0, recording->elapsed());
    }
    FrameWriter writer(recording, {}, [](SessionEvent) {}, std::move(tracks), clock, runs);
    std::map<SourceKind, std::uint64_t> next;  // frame index of each source
    auto deliver = [&](SourceKind kind) { ASSERT_TRUE(writer.write(numbered_frame(kind, next[kind]++, 0.5f))); };
    auto step = [&](std::initializer_list<SourceKind> kinds) {
      for (auto kind : kinds) deliver(kind);
      clock->advance(10ms);
    };
    for (int i = 0; i < 10; ++i) step({SourceKind::mic, SourceKind::system});
    for (int i = 0; i < c.silent_steps; ++i) step({SourceKind::mic});
    std::size_t resumed_frames = 1;
    if (c.then == Then::late) {
      for (int i = 0; i < c.silent_steps; ++i) deliver(SourceKind::system);
      resumed_frames += c.silent_steps;
    } else if (c.then == Then::lost) {
      next[SourceKind::system] += c.silent_steps;
    } else {
      runs->begin(SourceKind::system, next[SourceKind::system] * kFrameSamples, recording->elapsed());
    }
    step({SourceKind::mic, SourceKind::system});
    auto results = writer.finish();
    ASSERT_TRUE(results.has_value());

    const auto mic = read_wav(dir / "mic.wav")->samples;
    const auto system = read_wav(dir / "system.wav")->samples;
    EXPECT_EQ(mic, std::vector<std::int16_t>(mic.size(), 16383));  // it kept pace and was never padded
    ASSERT_EQ(system.size(), mic.size());
    // The system track: its ten frames, the padding, the frames after the silence, zeros to the end.
    const auto count = [&](std::size_t from, std::size_t to, std::int16_t value) {
      return static_cast<std::size_t>(std::count(system.begin() + static_cast<std::ptrdiff_t>(from),
                                                 system.begin() + static_cast<std::ptrdiff_t>(to), value));
    };
    const std::size_t pad_start = 1600;
    const std::size_t pad_end = pad_start + c.padding;
    const std::size_t resumed_end = pad_end + resumed_frames * kFrameSamples;
    ASSERT_LE(resumed_end, system.size());
    EXPECT_EQ(count(0, pad_start, 16383), pad_start);
    EXPECT_EQ(count(pad_start, pad_end, 0), c.padding);
    EXPECT_EQ(count(pad_end, resumed_end, 16383), resumed_end - pad_end);
    EXPECT_EQ(count(resumed_end, system.size(), 0), system.size() - resumed_end);
    if (c.then != Then::restarted) {
      EXPECT_EQ(resumed_end, system.size());  // in line with the microphone
    }
  }
}

TEST_F(WriterTest, PausedTimeIsNotPadded) {
  auto writer = make({SourceKind::mic});
  for (int i = 0; i < 100; ++i) tick(writer, {SourceKind::mic});
  recording_->pause();
  clock_->advance(5s);
  recording_->resume();
  for (int i = 0; i < 100; ++i) tick(writer, {SourceKind::mic});
  auto results = writer.finish();
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ((*results)[0].samples, 32'000u);
  EXPECT_EQ((*results)[0].duration_ms, 2'000u);
}

TEST_F(WriterTest, NoFillKindsAndKindsWithoutTrack) {
  auto writer = make({SourceKind::mic, SourceKind::system}, {SourceKind::system});
  ASSERT_TRUE(writer.write(constant_frame(SourceKind::system, 0.5f)));
  clock_->advance(10s);
  ASSERT_TRUE(writer.write(constant_frame(SourceKind::system, 0.5f)));
  ASSERT_TRUE(writer.write(constant_frame(SourceKind::mic, 0.5f)));
  auto results = writer.finish();
  ASSERT_TRUE(results.has_value());
  // The microphone was padded to the clock; the system track only to the microphone's length at the end,
  // and its two frames stand back to back.
  EXPECT_EQ((*results)[0].samples, 160'160u);
  const auto system = samples_of(SourceKind::system);
  EXPECT_EQ(std::count(system.begin(), system.begin() + 320, 16383), 320);

  auto mic_only = FrameWriter(recording_, {}, events_.sink(), {}, clock_);
  ASSERT_TRUE(mic_only.write(constant_frame(SourceKind::system, 0.5f)));
  EXPECT_TRUE(mic_only.finish()->empty());
}

TEST_F(WriterTest, StopBeforeAnyFrameLeavesEmptyValidTracks) {
  auto writer = make({SourceKind::mic, SourceKind::system});
  clock_->advance(3s);
  auto results = writer.finish();
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) {
    EXPECT_EQ(r.samples, 0u);
    EXPECT_EQ(std::filesystem::file_size(r.path), 44u);
    EXPECT_TRUE(read_wav(r.path)->samples.empty());
  }
  EXPECT_EQ((*results)[0].source, SourceKind::mic);
  EXPECT_EQ((*results)[1].path, dir_ / "system.wav");
}

TEST_F(WriterTest, LevelsAreReportedAtMostEvery50Ms) {
  auto writer = make({SourceKind::mic});
  // Frame i holds the value (i + 1) / 100.
  for (int i = 0; i < 11; ++i) tick(writer, {SourceKind::mic}, static_cast<float>(i + 1) / 100.0f);
  const auto levels = events_.of<LevelEvent>();
  ASSERT_EQ(levels.size(), 2u);
  // The first after the track was open 50 ms: frames 0..5; the second: frames 6..10.
  auto rms_of = [](int first, int last) {
    float sum = 0;
    for (int i = first; i <= last; ++i) sum += 160 * std::pow(static_cast<float>(i + 1) / 100.0f, 2.0f);
    return std::sqrt(sum / static_cast<float>(160 * (last - first + 1)));
  };
  EXPECT_EQ(levels[0].source, SourceKind::mic);
  EXPECT_NEAR(levels[0].rms, rms_of(0, 5), 1e-6);
  EXPECT_FLOAT_EQ(levels[0].peak, 0.06f);
  EXPECT_NEAR(levels[1].rms, rms_of(6, 10), 1e-6);
  EXPECT_FLOAT_EQ(levels[1].peak, 0.11f);

  // A non-number spoils the rms but not the peak.
  clock_->advance(50ms);
  FrameSamples odd{};
  odd[0] = std::numeric_limits<float>::quiet_NaN();
  odd[1] = -0.25f;
  ASSERT_TRUE(writer.write(AudioFrame::make(SourceKind::mic, 0, odd)));
  const auto last = events_.of<LevelEvent>().back();
  EXPECT_TRUE(std::isnan(last.rms));
  EXPECT_FLOAT_EQ(last.peak, 0.25f);
}

TEST_F(WriterTest, DigitalSilenceIsReportedOnceAfterThreeSeconds) {
  struct Case {
    int nonzero_frame;  // -1: none
    bool reported;
  };
  for (const Case c : {Case{-1, true}, Case{7, false}}) {
    SCOPED_TRACE(c.nonzero_frame);
    Events events;
    TempDir dir;
    std::map<SourceKind, TrackEntry> tracks;
    tracks.emplace(SourceKind::mic, *open_track(dir.path(), SourceKind::mic, clock_));
    FrameWriter writer(recording_, {}, events.sink(), std::move(tracks), clock_);
    for (int i = 0; i < 400; ++i) {
      FrameSamples samples{};
      if (i == c.nonzero_frame) samples[80] = 1e-6f;  // below one step of the track, still not silence
      ASSERT_TRUE(writer.write(AudioFrame::make(SourceKind::mic, 0, samples)));
      if (i == 298) {
        EXPECT_TRUE(events.of<SourceSilentEvent>().empty());  // 299 frames: 47,840 samples
      }
    }
    const auto silent = events.of<SourceSilentEvent>();
    EXPECT_EQ(silent.size(), c.reported ? 1u : 0u);
  }
}

TEST_F(WriterTest, LoopThroughTheBusEndsWhenTheBusIsClosedAndDrained) {
  AudioBus bus;
  auto thread = WriterThread::start(bus.subscribe(), recording_, {}, events_.sink(),
                                    open({SourceKind::mic, SourceKind::system}), clock_);
  ASSERT_TRUE(thread.has_value());
  for (int i = 0; i < 300; ++i) bus.publish(constant_frame(SourceKind::mic, 0.5f));
  for (int i = 0; i < 100; ++i) bus.publish(constant_frame(SourceKind::system, -0.5f));
  bus.close();
  auto results = thread->join();
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) {
    EXPECT_EQ(r.samples, 48'000u);
    EXPECT_EQ(r.duration_ms, 3'000u);
    EXPECT_EQ(read_wav(r.path)->samples.size(), 48'000u);
  }
  const auto system = samples_of(SourceKind::system);
  EXPECT_EQ(std::count(system.begin(), system.end(), -16383), 16'000);
}

TEST_F(WriterTest, ThreadReportsFileErrorsAndAbnormalEnds) {
  // A sink that throws ends the thread abnormally.
  {
    AudioBus bus;
    auto thread = WriterThread::start(
        bus.subscribe(), recording_, {}, [](SessionEvent) { throw std::runtime_error("sink broke"); },
        open({SourceKind::mic}), clock_);
    ASSERT_TRUE(thread.has_value());
    clock_->advance(1s);
    bus.publish(constant_frame(SourceKind::mic, 0.5f));
    auto result = thread->join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AudioErrorKind::Device);
    EXPECT_EQ(result.error().detail, "写盘线程异常退出");
  }
  // A full disk ends it with Io, without waiting for the bus to close.
  const int code = testing::with_file_size_limit(44 + 10'000, [&] {
    AudioBus bus;
    auto thread = WriterThread::start(bus.subscribe(), recording_, {}, [](SessionEvent) {},
                                      open({SourceKind::mic}), clock_);
    if (!thread) return 1;
    for (int i = 0; i < 200; ++i) bus.publish(constant_frame(SourceKind::mic, 0.5f));
    auto result = thread->join();
    return !result.has_value() && result.error().kind == AudioErrorKind::Io ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

// A disk that fills while recording: the writer tells its sink at once which track failed, with the I/O
// error's display text, and ends with that error without waiting for the bus to close.
TEST_F(WriterTest, AFullDiskIsReportedAtOnce) {
  const auto disk = dir_.path() / "disk";
  mavren::test::SmallFileSystem small(disk, "16k");
  if (small.skip) GTEST_SKIP() << "no small file system can be made here: " << *small.skip;
  std::map<SourceKind, TrackEntry> tracks;
  tracks.emplace(SourceKind::mic, *open_track(disk, SourceKind::mic, clock_));
  AudioBus bus;
  auto thread = WriterThread::start(bus.subscribe(), recording_, {}, events_.sink(), std::move(tracks), clock_);
  ASSERT_TRUE(thread.has_value());
  for (int i = 0; i < 200; ++i) bus.publish(constant_frame(SourceKind::mic, 0.5f));  // 64 kB
  auto result = thread->join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().io, std::errc::no_space_on_device);
  const auto failed = events_.of<TrackFailedEvent>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (TrackFailedEvent{SourceKind::mic, "文件读写失败:" + result.error().io.message()}));
  EXPECT_EQ(failed[0].message, result.error().display());
  bus.close();
}

}  // namespace
}  // namespace mavren::audio
