// The writer: the body of a session's `audio-writer` thread. It appends the main bus's frames to the tracks,
// keeps every track in step with the recording clock by padding silence where audio is missing (never where
// it merely comes late), reports levels and digital silence, and at the end brings every track to the same length.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "audio/frame_bus.h"
#include "audio/records.h"
#include "audio/recording_clock.h"
#include "audio/track_writer.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/thread.h"

namespace mavren::audio {

inline constexpr std::chrono::milliseconds kWriterWait{200};
inline constexpr std::chrono::milliseconds kLevelInterval{50};
inline constexpr std::uint64_t kPaddingSlackSamples = 4800;   // 300 ms a track may lag before padding
inline constexpr std::uint64_t kSilentReportSamples = 48000;  // 3 s of nothing but zeros

// "mic.wav" or "system.wav".
const char* track_file_name(SourceKind kind);

// Where each source's current run of frames begins: the session notes every start and restart of a source
// here, and the writer places the first frame of a run by it. Only there may a track be padded by the clock:
// within a run the frame numbers are contiguous, so a frame that comes late (a stalled pipeline, processor,
// writer or client while the sound server kept buffering) is audio that was delivered, never a gap.
class SourceRuns {
 public:
  struct Run {
    std::uint64_t number = 0;     // counts the runs of all kinds, from 1
    std::uint64_t first_seq = 0;  // the frame number the run's first frame carries
    std::uint64_t at_sample = 0;  // the recording clock when the run began, in track samples
  };
  // Any thread; each call takes the object's own lock for its duration only.
  void begin(SourceKind kind, std::uint64_t first_seq, std::chrono::nanoseconds elapsed);
  std::optional<Run> latest(SourceKind kind) const;

 private:
  mutable std::mutex mutex_;  // guards runs_ and count_
  std::map<SourceKind, Run> runs_;
  std::uint64_t count_ = 0;
};

// One track of the writer, keyed by its kind. Owned by the writer thread once it runs.
struct TrackEntry {
  TrackEntry(TrackWriter writer, std::chrono::steady_clock::time_point opened_at);

  TrackWriter writer;
  std::filesystem::path path;
  std::chrono::steady_clock::time_point last_level_event;  // the instant the track was opened at first
  std::uint64_t level_count = 0;                           // samples measured since the last level event
  float level_sum = 0.0f;                                  // their sum of squares
  float level_peak = 0.0f;                                 // their largest absolute value
  float overall_peak = 0.0f;                               // of the whole recording so far
  bool silence_reported = false;
  std::optional<std::uint64_t> next_seq;  // the number a contiguous next frame carries; none before the first
  std::uint64_t placed_run = 0;           // the SourceRuns run whose first frame was placed last
};

// Creates the track `folder`/"mic.wav" or "system.wav" with its entry, opened now. Errors: `Io`.
expected<TrackEntry, AudioError> open_track(const std::filesystem::path& folder, SourceKind kind,
                                            std::shared_ptr<const Clock> clock = system_clock());

struct TrackResult {
  SourceKind source = SourceKind::mic;
  std::filesystem::path path;
  std::uint64_t samples = 0;      // silence padding included
  std::uint64_t duration_ms = 0;  // samples * 1000 / 16000, rounded down
};

using WriterResult = expected<std::vector<TrackResult>, AudioError>;

// The writer's work on each frame and at the end; `writer_loop` feeds it from the bus. Owned and used by
// one thread. `no_fill` holds the kinds never padded; `time` supplies the monotonic time of level events;
// `runs` (optional) tells where the sources' runs began; the sink is called on the calling thread.
class FrameWriter {
 public:
  FrameWriter(std::shared_ptr<const RecordingClock> clock, std::set<SourceKind> no_fill, EventSink sink,
              std::map<SourceKind, TrackEntry> tracks, std::shared_ptr<const Clock> time = system_clock(),
              std::shared_ptr<const SourceRuns> runs = nullptr);

  // Pads the frame's track with what is missing before it, appends the frame, and reports the level (at
  // most every 50 ms per track) and a track of 3 s of nothing but zeros (once). Missing is only what no
  // frame will bring: frames skipped in the numbering (lost on a full queue), and, at the first frame of a
  // run, the time the source was not running (the track is brought to the clock of the run's start, or of
  // the frame's arrival without `runs`, when it lags that by more than 300 ms). A frame of a kind without a
  // track is dropped. Errors: `Io`.
  expected<void, AudioError> write(const AudioFrame& frame);

  // Brings every track to the longest one's length, finishes its header and closes it; answers one result
  // per track, `mic` first. On an error the remaining tracks are closed as they are. Once only.
  WriterResult finish();

 private:
  std::shared_ptr<const RecordingClock> clock_;
  std::set<SourceKind> no_fill_;
  EventSink sink_;
  std::map<SourceKind, TrackEntry> tracks_;
  std::shared_ptr<const Clock> time_;
  std::shared_ptr<const SourceRuns> runs_;

  expected<void, AudioError> pad_before(TrackEntry& entry, const AudioFrame& frame);
};

// Body of the thread `audio-writer`: runs until the bus is closed and drained (then answers `finish`) or
// until the first file error (`Io`; the tracks keep what was written). Waits for frames 200 ms at a time;
// nothing happens on a time-out.
WriterResult writer_loop(FrameReceiver receiver, std::shared_ptr<const RecordingClock> clock,
                         std::set<SourceKind> no_fill, EventSink sink, std::map<SourceKind, TrackEntry> tracks,
                         std::shared_ptr<const Clock> time = system_clock(),
                         std::shared_ptr<const SourceRuns> runs = nullptr);

// The thread `audio-writer` running `writer_loop`. Move-only; joined by its owner (released unjoined it
// joins, which waits for the bus to be closed).
class WriterThread {
 public:
  // Starts the thread; a thread that cannot be created is `Device` with the system's text.
  static expected<WriterThread, AudioError> start(FrameReceiver receiver, std::shared_ptr<const RecordingClock> clock,
                                                  std::set<SourceKind> no_fill, EventSink sink,
                                                  std::map<SourceKind, TrackEntry> tracks,
                                                  std::shared_ptr<const Clock> time = system_clock(),
                         std::shared_ptr<const SourceRuns> runs = nullptr);

  // Waits for the loop to end and answers its result; an abnormal end (an exception escaping the loop) is
  // `Device` "写盘线程异常退出". Once only, from the owning thread.
  WriterResult join();

 private:
  WriterThread(NamedThread thread, std::shared_ptr<std::optional<WriterResult>> result);
  NamedThread thread_;
  std::shared_ptr<std::optional<WriterResult>> result_;  // set by the thread when the loop returns
};

}  // namespace mavren::audio
