/*
 * Turns a capture ring's interleaved samples into numbered mono frames on a bus, on a thread of
 * its own. Each pass moves samples from the ring through interleaved_, mono_ and the resampler
 * into frame_, from which publish_frames cuts whole frames. pipeline_loop repeats the passes and
 * sleeps in between, then flushes the resampler once at the end. The handle and the thread share
 * one Shared block, which carries the stop request in and the next sequence number out.
 */
#include "audio/pipeline.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace mavren::audio {

expected<Pipeline, AudioError> Pipeline::create(SourceKind kind, SampleRing::Reader ring, uint32_t sample_rate,
                                                uint16_t channels, std::shared_ptr<AudioBus> target,
                                                std::shared_ptr<const std::atomic<bool>> paused,
                                                uint64_t first_seq) {
  auto resampler = Resampler::create(sample_rate);
  if (!resampler) return make_unexpected(std::move(resampler.error()));
  return Pipeline(kind, std::move(ring), channels, std::move(target), std::move(paused), std::move(*resampler),
                  first_seq);
}

// A channel count of 0 becomes 1, since 0 would leave the downmix without a group size and zero
// the product in wait_for_input.
Pipeline::Pipeline(SourceKind kind, SampleRing::Reader ring, uint16_t channels,
                   std::shared_ptr<AudioBus> target, std::shared_ptr<const std::atomic<bool>> paused,
                   Resampler resampler, uint64_t first_seq)
    : kind_(kind),
      ring_(std::move(ring)),
      channels_(channels == 0 ? 1 : channels),
      target_(std::move(target)),
      paused_(std::move(paused)),
      resampler_(std::move(resampler)),
      seq_(first_seq) {}

bool Pipeline::run_once() {
  if (ring_.available() == 0) return false;
  ring_.pop_all(interleaved_);
  mono_.clear();
  downmix_to_mono(interleaved_, channels_, mono_);
  // Checked after the ring is emptied, so audio captured during a pause cannot surface on resume.
  // Clearing frame_ keeps samples from before the pause out of the first frame after it. seq_
  // stands still: if 480 was next before the pause, it is next afterwards.
  if (paused_->load(std::memory_order_relaxed)) {
    frame_.clear();
    return true;
  }
  resampler_.push(mono_, frame_);
  publish_frames();
  return true;
}

void Pipeline::finish() {
  if (paused_->load(std::memory_order_relaxed)) return;
  resampler_.flush(frame_);
  publish_frames();
  frame_.clear();
}

// Sequence numbers count samples, not frames. With 500 samples in frame_ and seq_ 0, frames 0, 160
// and 320 go out, used ends at 480 and 20 samples stay for the next pass. Erasing once after the
// loop avoids shifting the rest for every frame.
void Pipeline::publish_frames() {
  std::size_t used = 0;
  for (; frame_.size() - used >= kFrameSamples; used += kFrameSamples) {
    target_->publish(AudioFrame::make(
        kind_, seq_, std::span<const float, kFrameSamples>(frame_.data() + used, kFrameSamples)));
    seq_ += kFrameSamples;
  }
  frame_.erase(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Pipeline::wait_for_input(std::chrono::nanoseconds timeout) {
  // Samples short of a whole channel group already wait in interleaved_. However many channels, the
  // pipeline wakes before the ring is a quarter full, long before it could drop anything.
  const std::size_t needed = resampler_.input_before_output() * channels_;
  // At least 1, because the unsigned subtraction would wrap if the leftovers already exceeded the
  // need. Needing 960 with 10 left over gives 950; a ring of 8192 caps the wait at 2048, so 950
  // stands.
  const std::size_t wanted = needed > interleaved_.size() ? needed - interleaved_.size() : 1;
  ring_.wait(std::min(wanted, std::max<std::size_t>(ring_.capacity() / 4, 1)), timeout);
}

uint64_t pipeline_loop(Pipeline& pipeline, const std::atomic<bool>& stop) {
  // The wake on arrival does the work; the time-out only bounds the wait should a wake ever go astray.
  constexpr std::chrono::seconds kWaitBound{1};
  for (;;) {
    const bool took = pipeline.run_once();
    if (stop.load(std::memory_order_acquire)) {
      if (!took) break;
      continue;  // stopping: empty the ring without waiting
    }
    pipeline.wait_for_input(kWaitBound);
  }
  pipeline.finish();
  return pipeline.next_seq();
}

PipelineHandle::PipelineHandle(std::shared_ptr<Shared> shared, NamedThread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

PipelineHandle& PipelineHandle::operator=(PipelineHandle&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced, as stop() needs the old thread and its flag.
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

PipelineHandle::~PipelineHandle() {
  stop();
}

uint64_t PipelineHandle::stop() {
  if (!shared_ || !thread_.joinable()) return 0;
  // Flag first, then wake: a thread woken before the flag is set could find it clear and sleep
  // again until the time-out.
  shared_->stop.store(true, std::memory_order_release);
  shared_->waker.wake();
  // A value from join() counts as failure. The join also makes the plain next_seq field readable
  // without a lock, since the thread writes it before ending.
  const bool failed = thread_.join().has_value();
  return failed ? 0 : shared_->next_seq;
}

expected<PipelineHandle, AudioError> start_pipeline(SourceKind kind, SampleRing::Reader ring,
                                                    uint32_t sample_rate, uint16_t channels,
                                                    std::shared_ptr<AudioBus> target,
                                                    std::shared_ptr<const std::atomic<bool>> paused,
                                                    uint64_t first_seq) {
  auto pipeline = Pipeline::create(kind, std::move(ring), sample_rate, channels, std::move(target),
                                   std::move(paused), first_seq);
  if (!pipeline) return make_unexpected(std::move(pipeline.error()));
  auto shared = std::make_shared<PipelineHandle::Shared>();
  // Taken before the pipeline is moved from below.
  shared->waker = pipeline->waker();
  // std::function wants a copyable body; the pipeline itself is move-only.
  auto state = std::make_shared<Pipeline>(std::move(*pipeline));
  try {
    // The body holds its own references to both objects, so they live as long as the thread needs
    // them.
    NamedThread thread(std::string("pipeline-") + std::string(to_string(kind)),
                       [shared, state] { shared->next_seq = pipeline_loop(*state, shared->stop); });
    return PipelineHandle(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return make_unexpected(AudioError::device(e.code().message()));
  }
}

}  // namespace mavren::audio
