// The frame bus: carries 10 ms frames of 16 kHz mono audio from the threads that make them to every thread
// that wants them. A bus never waits for a slow consumer: each subscriber has a bounded queue, and one that
// falls behind misses frames while the others go on.
#pragma once
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/records.h"
#include "common/result.h"

namespace mavren::audio {

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 160;         // 10 ms at 16 kHz
inline constexpr std::size_t kBusQueueCapacity = 4096;    // frames per subscriber (40.96 s)

using FrameSamples = std::array<float, kFrameSamples>;

// One 10 ms frame. Copies share the samples through a reference count; the samples never change once made.
struct AudioFrame {
  std::shared_ptr<const FrameSamples> samples;
  // Position of the frame's first sample in its source's 16 kHz stream: 0, 160, 320, ...
  std::uint64_t seq = 0;
  SourceKind source = SourceKind::mic;

  // Makes a frame from exactly 160 samples (one allocation: the shared block).
  static AudioFrame make(SourceKind source, std::uint64_t seq, std::span<const float, kFrameSamples> samples);
};

namespace detail {
struct FrameQueue;
}

enum class RecvError {
  timeout,  // nothing arrived in time; the queue is still open
  closed,   // the bus was closed (or the subscriber removed) and every queued frame has been taken
};

// The receiving end of one subscription. Move-only; one consumer thread at a time. Releasing it makes the
// bus drop the subscription at its next publish.
class FrameReceiver {
 public:
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueue> queue);
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  // Blocks until a frame arrives; none once the queue is closed and empty.
  std::optional<AudioFrame> recv();
  // Waits at most `timeout` for a frame; a zero time-out only looks.
  expected<AudioFrame, RecvError> recv_timeout(std::chrono::nanoseconds timeout);

 private:
  void release();
  std::shared_ptr<detail::FrameQueue> queue_;
};

// One-to-many bus. Shared between threads by std::shared_ptr; every operation may be called from any thread.
// The bus lock is held only for the length of one call and never across a blocking operation.
class AudioBus {
 public:
  AudioBus();
  AudioBus(const AudioBus&) = delete;
  AudioBus& operator=(const AudioBus&) = delete;
  ~AudioBus();

  // Adds a subscriber at the end of the list; it receives only frames published from now on.
  FrameReceiver subscribe();

  // Offers a shared copy of `frame` to every subscriber in list order, never blocking: a full queue makes
  // that subscriber miss the frame; a subscriber whose receiver is gone is removed. Allocates nothing and
  // copies no samples.
  void publish(const AudioFrame& frame);

  // Removes every subscriber. Each still drains what is queued and then sees its queue closed. The bus stays
  // usable: later subscribers receive later frames.
  void close();

 private:
  std::mutex mutex_;                                         // guards subscribers_
  std::vector<std::shared_ptr<detail::FrameQueue>> subscribers_;  // the sending ends, in subscription order
};

}  // namespace mavren::audio
