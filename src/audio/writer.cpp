/*
 * Writes each source's frames to its own WAV track, fills missed time with silence to keep the
 * tracks aligned, and reports levels and silent sources. WriterThread::start launches a thread on
 * writer_loop, which hands each frame to FrameWriter::write and calls finish once the bus is
 * closed. The result travels back through a shared slot that join reads after the thread has
 * ended. SourceRuns, guarded by its mutex, records where each run of a source belongs, and
 * pad_before uses it to place the run's first frame.
 */
#include "audio/writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace mavren::audio {

namespace {

// The number of samples a track should hold after `elapsed` of recording: truncated, 0 below zero,
// saturated above the range.
std::uint64_t target_samples(std::chrono::nanoseconds elapsed) {
  const double target = std::chrono::duration<double>(elapsed).count() * static_cast<double>(kSampleRate);
  if (!(target > 0.0)) return 0;
  // The constant is 2^64. The largest uint64 has no exact double, and converting a double of 2^64
  // or more is undefined, hence the comparison with the power itself.
  if (target >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

}  // namespace

void SourceRuns::begin(SourceKind kind, std::uint64_t first_seq, std::chrono::nanoseconds elapsed) {
  std::lock_guard lock(mutex_);
  // One counter serves all the kinds, so a run has a number of its own by which the writer knows
  // whether it has placed it. A newer run replaces the kind's earlier one.
  runs_[kind] = Run{++count_, first_seq, target_samples(elapsed)};
}

std::optional<SourceRuns::Run> SourceRuns::latest(SourceKind kind) const {
  std::lock_guard lock(mutex_);
  const auto found = runs_.find(kind);
  if (found == runs_.end()) return std::nullopt;
  return found->second;
}

namespace {

void measure(TrackEntry& entry, const FrameSamples& samples) {
  float sum = 0.0f;
  float peak = 0.0f;
  for (const float x : samples) {
    sum += x * x;
    const float magnitude = std::fabs(x);
    if (magnitude > peak) peak = magnitude;  // a NaN never raises it
  }
  // The level fields build up until the next LevelEvent resets them; overall_peak is kept for the
  // whole track, for the silence check.
  entry.level_count += samples.size();
  entry.level_sum += sum;
  entry.level_peak = std::max(entry.level_peak, peak);
  entry.overall_peak = std::max(entry.overall_peak, peak);
}

}  // namespace

const char* track_file_name(SourceKind kind) { return kind == SourceKind::mic ? "mic.wav" : "system.wav"; }

// `path` is read from the member `writer`, not from the moved-from `w`, so TrackEntry has to
// declare `writer` before `path`.
TrackEntry::TrackEntry(TrackWriter w, std::chrono::steady_clock::time_point opened_at)
    : writer(std::move(w)), path(writer.path()), last_level_event(opened_at) {}

expected<TrackEntry, AudioError> open_track(const std::filesystem::path& folder, SourceKind kind,
                                            std::shared_ptr<const Clock> clock) {
  // Read before the clock is moved into the writer; it starts the first level interval.
  const auto opened_at = clock->monotonic();
  auto writer = TrackWriter::create(folder / track_file_name(kind), std::move(clock));
  if (!writer) return make_unexpected(writer.error());
  return TrackEntry(std::move(*writer), opened_at);
}

FrameWriter::FrameWriter(std::shared_ptr<const RecordingClock> clock, std::set<SourceKind> no_fill, EventSink sink,
                         std::map<SourceKind, TrackEntry> tracks, std::shared_ptr<const Clock> time,
                         std::shared_ptr<const SourceRuns> runs)
    : clock_(std::move(clock)),
      no_fill_(std::move(no_fill)),
      sink_(std::move(sink)),
      tracks_(std::move(tracks)),
      time_(std::move(time)),
      runs_(std::move(runs)) {}

expected<void, AudioError> FrameWriter::write(const AudioFrame& frame) {
  const auto found = tracks_.find(frame.source);
  if (found == tracks_.end()) return {};
  const SourceKind kind = found->first;
  TrackEntry& entry = found->second;

  // Silence has to go in ahead of this frame's samples. Kinds in no_fill skip it, so their frames
  // are simply joined.
  if (!no_fill_.contains(kind)) {
    if (auto padded = pad_before(entry, frame); !padded) return padded;
  }
  if (auto written = entry.writer.write_samples(*frame.samples); !written) return written;
  // seq counts samples: after a frame at 3 * kFrameSamples the next is expected at 4 *
  // kFrameSamples.
  entry.next_seq = frame.seq + kFrameSamples;

  measure(entry, *frame.samples);
  const auto now = time_->monotonic();
  // Checked only when a frame arrives, so kLevelInterval is the least spacing between events, not
  // an exact period.
  if (now - entry.last_level_event >= kLevelInterval && entry.level_count != 0) {
    const float rms = std::sqrt(entry.level_sum / static_cast<float>(entry.level_count));
    sink_(LevelEvent{kind, rms, entry.level_peak});
    entry.level_count = 0;
    entry.level_sum = 0.0f;
    entry.level_peak = 0.0f;
    entry.last_level_event = now;
  }
  // Sent at most once per track, and one peak above zero rules it out for good. The sample count
  // includes padded silence.
  if (!entry.silence_reported && entry.overall_peak == 0.0f && entry.writer.samples() >= kSilentReportSamples) {
    entry.silence_reported = true;
    sink_(SourceSilentEvent{kind});
  }
  return {};
}

expected<void, AudioError> FrameWriter::pad_before(TrackEntry& entry, const AudioFrame& frame) {
  std::uint64_t missing = 0;
  const auto run = runs_ ? runs_->latest(frame.source) : std::nullopt;
  const std::uint64_t samples = entry.writer.samples();
  // Only the run's first frame places it, and only once. With 48000 samples written, at_sample
  // 80000 and a smaller slack, 32000 are missing: a difference above the slack is filled
  // completely, one within it is left alone.
  if (run && run->number != entry.placed_run && frame.seq == run->first_seq) {
    // The source (re)started: it was not running between its last frame and the run's start.
    entry.placed_run = run->number;
    if (samples + kPaddingSlackSamples < run->at_sample) missing = run->at_sample - samples;
  } else if (!entry.next_seq && !runs_) {
    // Without run records, a track's first frame is placed by the recording time at which it is
    // handled.
    const std::uint64_t target = target_samples(clock_->elapsed());
    if (samples + kPaddingSlackSamples < target) missing = target - samples;
  } else if (entry.next_seq && frame.seq > *entry.next_seq) {
    // A gap inside a run: with 480 expected and 960 received, 480 samples are missing. No slack
    // applies here, and a lower seq adds nothing.
    missing = frame.seq - *entry.next_seq;
  }
  if (missing == 0) return {};
  return entry.writer.write_silence(missing);
}

WriterResult FrameWriter::finish() {
  std::uint64_t longest = 0;
  // Tracks in no_fill count too: with mic at 48000 and system at 40000, system gets 8000 samples
  // of silence at its end.
  for (const auto& [kind, entry] : tracks_) longest = std::max(longest, entry.writer.samples());
  std::vector<TrackResult> results;
  while (!tracks_.empty()) {
    // The extracted node owns the entry, so its writer is destroyed at the end of this round,
    // before the next track is handled.
    auto node = tracks_.extract(tracks_.begin());
    TrackWriter& writer = node.mapped().writer;
    if (writer.samples() < longest) {
      if (auto padded = writer.write_silence(longest - writer.samples()); !padded) {
        return make_unexpected(padded.error());
      }
    }
    // Has to follow the padding, so that the header covers the added silence.
    if (auto refreshed = writer.refresh_header(); !refreshed) return make_unexpected(refreshed.error());
    const std::uint64_t samples = writer.samples();
    results.push_back(TrackResult{node.key(), node.mapped().path, samples, samples * 1000 / kSampleRate});
  }
  return results;
}

WriterResult writer_loop(FrameReceiver receiver, std::shared_ptr<const RecordingClock> clock,
                         std::set<SourceKind> no_fill, EventSink sink, std::map<SourceKind, TrackEntry> tracks,
                         std::shared_ptr<const Clock> time, std::shared_ptr<const SourceRuns> runs) {
  // A copy, because the sink itself is moved into the FrameWriter next.
  const EventSink report = sink;
  FrameWriter writer(std::move(clock), std::move(no_fill), std::move(sink), std::move(tracks), std::move(time),
                     std::move(runs));
  for (;;) {
    auto frame = receiver.recv_timeout(kWriterWait);
    if (frame) {
      if (auto written = writer.write(*frame); !written) {
        // Told at once, so that the recording is stopped rather than shown running while nothing is kept.
        report(TrackFailedEvent{frame->source, written.error().display()});
        return make_unexpected(written.error());
      }
    } else if (frame.error() == RecvError::closed) {
      return writer.finish();
    }
  }
}

WriterThread::WriterThread(NamedThread thread, std::shared_ptr<std::optional<WriterResult>> result)
    : thread_(std::move(thread)), result_(std::move(result)) {}

expected<WriterThread, AudioError> WriterThread::start(FrameReceiver receiver,
                                                       std::shared_ptr<const RecordingClock> clock,
                                                       std::set<SourceKind> no_fill, EventSink sink,
                                                       std::map<SourceKind, TrackEntry> tracks,
                                                       std::shared_ptr<const Clock> time,
                                                       std::shared_ptr<const SourceRuns> runs) {
  // std::function wants a copyable body, so the move-only arguments travel behind a shared pointer.
  struct Arguments {
    FrameReceiver receiver;
    std::shared_ptr<const RecordingClock> clock;
    std::set<SourceKind> no_fill;
    EventSink sink;
    std::map<SourceKind, TrackEntry> tracks;
    std::shared_ptr<const Clock> time;
    std::shared_ptr<const SourceRuns> runs;
  };
  auto args = std::make_shared<Arguments>(Arguments{std::move(receiver), std::move(clock), std::move(no_fill),
                                                    std::move(sink), std::move(tracks), std::move(time),
                                                    std::move(runs)});
  // Filled by the thread and read by join only after the thread has ended, so it needs no lock.
  auto result = std::make_shared<std::optional<WriterResult>>();
  try {
    NamedThread thread("audio-writer", [args, result] {
      *result = writer_loop(std::move(args->receiver), std::move(args->clock), std::move(args->no_fill),
                            std::move(args->sink), std::move(args->tracks), std::move(args->time),
                            std::move(args->runs));
    });
    return WriterThread(std::move(thread), std::move(result));
  } catch (const std::system_error& e) {
    return make_unexpected(AudioError::device(e.code().message()));
  }
}

WriterResult WriterThread::join() {
  thread_.join();
  // An empty slot means the body ended without storing a result. Otherwise the result is moved
  // out, so join is meant to be called once.
  if (!result_ || !result_->has_value()) return make_unexpected(AudioError::device("写盘线程异常退出"));
  return std::move(**result_);
}

}  // namespace mavren::audio
