#include "audio/sample_ring.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace mavren::audio {

// Positions count modulo 2 × capacity, so a full ring (used == capacity) differs from an empty one. Each
// position has a 128-byte line of its own: the two threads never write the same cache line.
struct SampleRing::Block {
  explicit Block(std::size_t cap) : capacity(cap), storage(new float[cap]) {}

  alignas(128) std::atomic<std::size_t> read{0};
  alignas(128) std::atomic<std::size_t> write{0};
  // The reader's sleep: `wanted` is how many samples it waits for (0: it does not wait); whoever wakes it
  // bumps `wake_word`, the futex it sleeps on; `kicked` keeps a Waker's wake until the next wait sees it.
  alignas(128) std::atomic<std::size_t> wanted{0};
  std::atomic<std::uint32_t> wake_word{0};
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);
  std::atomic<bool> kicked{false};
  alignas(128) const std::size_t capacity;
  const std::unique_ptr<float[]> storage;

  void wake() {
    wake_word.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
              0);
  }

  std::size_t used(std::size_t write_pos, std::size_t read_pos) const {
    return write_pos >= read_pos ? write_pos - read_pos : write_pos + 2 * capacity - read_pos;
  }
  std::size_t slot(std::size_t pos) const { return pos < capacity ? pos : pos - capacity; }
  std::size_t advance(std::size_t pos, std::size_t n) const {
    return pos < 2 * capacity - n ? pos + n : pos - (2 * capacity - n);
  }
};

std::pair<SampleRing::Writer, SampleRing::Reader> SampleRing::create(std::size_t capacity) {
  auto block = std::make_shared<Block>(std::max<std::size_t>(capacity, 1));
  return {Writer(block), Reader(block)};
}

std::size_t SampleRing::Writer::push(std::span<const float> samples) {
  if (!block_) return 0;
  Block& b = *block_;
  const std::size_t read = b.read.load(std::memory_order_acquire);
  const std::size_t free = b.capacity - b.used(write_, read);
  const std::size_t n = std::min(samples.size(), free);
  if (n == 0) return 0;
  const std::size_t start = b.slot(write_);
  const std::size_t first = std::min(n, b.capacity - start);
  std::memcpy(b.storage.get() + start, samples.data(), first * sizeof(float));
  std::memcpy(b.storage.get(), samples.data() + first, (n - first) * sizeof(float));
  write_ = b.advance(write_, n);
  b.write.store(write_, std::memory_order_release);
  // Pairs with the fence in Reader::wait: either the reader sees the new write position before it sleeps,
  // or this sees what it waits for.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const std::size_t wanted = b.wanted.load(std::memory_order_relaxed);
  if (wanted != 0 && b.used(write_, read) >= wanted && b.wanted.exchange(0, std::memory_order_relaxed) != 0) {
    b.wake();
  }
  return n;
}

std::size_t SampleRing::Writer::capacity() const { return block_ ? block_->capacity : 0; }

std::size_t SampleRing::Reader::available() const {
  if (!block_) return 0;
  return block_->used(block_->write.load(std::memory_order_acquire), read_);
}

std::size_t SampleRing::Reader::pop_all(std::vector<float>& out) {
  if (!block_) return 0;
  Block& b = *block_;
  const std::size_t used = b.used(b.write.load(std::memory_order_acquire), read_);
  if (used == 0) return 0;
  const std::size_t start = b.slot(read_);
  const std::size_t first = std::min(used, b.capacity - start);
  const float* data = b.storage.get();
  out.insert(out.end(), data + start, data + start + first);
  out.insert(out.end(), data, data + (used - first));
  read_ = b.advance(read_, used);
  b.read.store(read_, std::memory_order_release);
  return used;
}

bool SampleRing::Reader::wait(std::size_t min_samples, std::chrono::nanoseconds timeout) {
  if (!block_) return false;
  Block& b = *block_;
  min_samples = std::clamp<std::size_t>(min_samples, 1, b.capacity);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The word is read before anything is looked at, so a wake from here on makes the futex wait return.
    const std::uint32_t word = b.wake_word.load(std::memory_order_acquire);
    if (b.kicked.exchange(false, std::memory_order_acq_rel)) break;
    b.wanted.store(min_samples, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (available() >= min_samples) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec relative{static_cast<time_t>(s.count()),
                            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - s).count())};
    // Returns on a wake (perhaps a late one meant for an earlier wait), a changed word, a signal or the
    // time-out; the loop tells them apart by looking again.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&b.wake_word), FUTEX_WAIT_PRIVATE, word, &relative,
              nullptr, 0);
  }
  b.wanted.store(0, std::memory_order_relaxed);
  return available() >= min_samples;
}

SampleRing::Waker SampleRing::Reader::waker() const { return Waker(block_); }

void SampleRing::Waker::wake() const {
  if (!block_) return;
  block_->kicked.store(true, std::memory_order_release);
  block_->wake();
}

std::size_t SampleRing::Reader::capacity() const { return block_ ? block_->capacity : 0; }

}  // namespace mavren::audio
