#include "audio/frame_bus.h"

#include <algorithm>
#include <utility>

namespace mavren::audio {

AudioFrame AudioFrame::make(SourceKind source, std::uint64_t seq, std::span<const float, kFrameSamples> samples) {
  auto block = std::make_shared<FrameSamples>();
  std::copy(samples.begin(), samples.end(), block->begin());
  return AudioFrame{std::move(block), seq, source};
}

namespace detail {

// A bounded queue whose slots are allocated once, at subscription, so that offering a frame never allocates.
struct FrameQueue {
  std::mutex mutex;                 // guards every field below
  std::condition_variable ready;    // signalled on a new frame and on close
  std::vector<AudioFrame> slots = std::vector<AudioFrame>(kBusQueueCapacity);
  std::size_t head = 0;
  std::size_t count = 0;
  bool closed = false;         // the bus released its sending end
  bool receiver_gone = false;  // the receiving end was released

  enum class Offer { accepted, full, gone };

  Offer offer(const AudioFrame& frame) {
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return Offer::gone;
      if (count == slots.size()) return Offer::full;
      slots[(head + count) % slots.size()] = frame;
      ++count;
    }
    ready.notify_one();
    return Offer::accepted;
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }

  // Takes the oldest frame; call with the lock held and count > 0.
  AudioFrame pop() {
    AudioFrame frame = std::move(slots[head]);
    head = (head + 1) % slots.size();
    --count;
    return frame;
  }
};

}  // namespace detail

FrameReceiver::FrameReceiver(std::shared_ptr<detail::FrameQueue> queue) : queue_(std::move(queue)) {}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

void FrameReceiver::release() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  // Free the queued frames now rather than when the bus next publishes.
  while (queue_->count > 0) queue_->pop();
  queue_.reset();
}

std::optional<AudioFrame> FrameReceiver::recv() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return queue_->count > 0 || queue_->closed; });
  if (queue_->count == 0) return std::nullopt;
  return queue_->pop();
}

expected<AudioFrame, RecvError> FrameReceiver::recv_timeout(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(queue_->mutex);
  const auto ready = [&] { return queue_->count > 0 || queue_->closed; };
  // A zero time-out is a poll: skip the wait, which costs a system call even when already expired.
  if (!ready() && (timeout <= std::chrono::nanoseconds::zero() || !queue_->ready.wait_for(lock, timeout, ready))) {
    return make_unexpected(RecvError::timeout);
  }
  if (queue_->count == 0) return make_unexpected(RecvError::closed);
  return queue_->pop();
}

AudioBus::AudioBus() { subscribers_.reserve(8); }

AudioBus::~AudioBus() { close(); }

FrameReceiver AudioBus::subscribe() {
  auto queue = std::make_shared<detail::FrameQueue>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(queue);
  return FrameReceiver(std::move(queue));
}

void AudioBus::publish(const AudioFrame& frame) {
  std::lock_guard lock(mutex_);
  // Compact in place so that removing a subscriber keeps the others' order and allocates nothing.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < subscribers_.size(); ++i) {
    if (subscribers_[i]->offer(frame) == detail::FrameQueue::Offer::gone) continue;
    if (kept != i) subscribers_[kept] = std::move(subscribers_[i]);
    ++kept;
  }
  subscribers_.resize(kept);
}

void AudioBus::close() {
  std::vector<std::shared_ptr<detail::FrameQueue>> released;
  {
    std::lock_guard lock(mutex_);
    released.swap(subscribers_);
    subscribers_.reserve(released.capacity());
  }
  for (auto& queue : released) queue->close();
}

}  // namespace mavren::audio
