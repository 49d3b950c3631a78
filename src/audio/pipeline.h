// The pipeline of one running capture source: takes the device's interleaved float samples out of its
// sample ring, averages the channels to mono, resamples to 16 kHz and publishes numbered 160-sample frames
// on the session's pipeline target bus. Audio that arrives while the session is paused is dropped.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/frame_bus.h"
#include "audio/records.h"
#include "audio/resampler.h"
#include "audio/sample_ring.h"
#include "common/result.h"
#include "common/thread.h"

namespace mavren::audio {

// The state of one pipeline: owned by its thread (or by a test driving it pass by pass).
class Pipeline {
 public:
  // Fails with the resampler's Device error when the rate cannot be resampled. `channels` 0 counts as 1.
  // `paused` is the session's flag, read on every pass.
  static expected<Pipeline, AudioError> create(SourceKind kind, SampleRing::Reader ring, uint32_t sample_rate,
                                               uint16_t channels, std::shared_ptr<AudioBus> target,
                                               std::shared_ptr<const std::atomic<bool>> paused,
                                               uint64_t first_seq);

  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept = default;

  // One pass: takes everything the ring holds and publishes every whole frame it makes (none while
  // paused, when the partial frame is dropped too). False when the ring was empty.
  bool run_once();

  // End of stream, after the last pass: unless paused, the resampler gives up the samples it still holds
  // and the whole frames among them are published. What is left short of a frame (or of a channel group)
  // is discarded.
  void finish();

  // The sequence number of the next frame.
  uint64_t next_seq() const { return seq_; }

  // Sleeps until the ring holds enough for the next pass to yield output, a waker of the ring wakes it, or
  // `timeout` passes.
  void wait_for_input(std::chrono::nanoseconds timeout);
  // Ends the current or next wait_for_input; any thread.
  SampleRing::Waker waker() const { return ring_.waker(); }

 private:
  Pipeline(SourceKind kind, SampleRing::Reader ring, uint16_t channels, std::shared_ptr<AudioBus> target,
           std::shared_ptr<const std::atomic<bool>> paused, Resampler resampler, uint64_t first_seq);
  void publish_frames();

  SourceKind kind_;
  SampleRing::Reader ring_;
  uint16_t channels_;
  std::shared_ptr<AudioBus> target_;
  std::shared_ptr<const std::atomic<bool>> paused_;
  Resampler resampler_;
  std::vector<float> interleaved_;  // samples short of a whole group of channels
  std::vector<float> mono_;         // scratch, reused on every pass
  std::vector<float> frame_;        // 16 kHz samples short of a whole frame between passes
  uint64_t seq_;
};

// The thread body: passes until the stop flag is set and the ring is empty (the flag is looked at only
// when the ring is empty, so everything the capture delivered becomes frames), sleeping between passes
// until the ring holds enough for output; then finish(). Whoever sets `stop` wakes the pipeline's waker
// afterwards. Returns the sequence number the next pipeline of this source starts from.
uint64_t pipeline_loop(Pipeline& pipeline, const std::atomic<bool>& stop);

// A running pipeline thread, kept in the session's source slot. Move-only; destroying a running one stops it.
class PipelineHandle {
 public:
  PipelineHandle(PipelineHandle&&) noexcept = default;
  PipelineHandle& operator=(PipelineHandle&& other) noexcept;
  PipelineHandle(const PipelineHandle&) = delete;
  PipelineHandle& operator=(const PipelineHandle&) = delete;
  ~PipelineHandle();

  // Sets the stop flag and joins the thread, which first empties its ring (stop the capture before, so
  // the ring cannot fill again). Returns the sequence number the next pipeline of this source starts
  // from, or 0 when the thread ended abnormally (or was stopped before). Not from the pipeline thread.
  uint64_t stop();

 private:
  friend expected<PipelineHandle, AudioError> start_pipeline(SourceKind, SampleRing::Reader, uint32_t, uint16_t,
                                                             std::shared_ptr<AudioBus>,
                                                             std::shared_ptr<const std::atomic<bool>>,
                                                             uint64_t);
  struct Shared {
    std::atomic<bool> stop{false};
    SampleRing::Waker waker;  // ends the thread's wait once `stop` is set
    uint64_t next_seq = 0;  // written by the thread before it ends, read after the join
  };
  PipelineHandle(std::shared_ptr<Shared> shared, NamedThread thread);

  std::shared_ptr<Shared> shared_;
  NamedThread thread_;
};

// Starts the thread "pipeline-mic" or "pipeline-system" for a source whose capture has reported its rate
// and channel count. Errors: the resampler's Device error; Device with the system's text when the thread
// cannot be created. Any thread.
expected<PipelineHandle, AudioError> start_pipeline(SourceKind kind, SampleRing::Reader ring,
                                                    uint32_t sample_rate, uint16_t channels,
                                                    std::shared_ptr<AudioBus> target,
                                                    std::shared_ptr<const std::atomic<bool>> paused,
                                                    uint64_t first_seq);

}  // namespace mavren::audio
