#include "audio/sample_ring.h"

#include <algorithm>
#include <cstring>

namespace mavren::audio {

// Positions count modulo 2 × capacity, so a full ring (used == capacity) differs from an empty one. Each
// position has a 128-byte line of its own: the two threads never write the same cache line.
struct SampleRing::Block {
  explicit Block(std::size_t cap) : capacity(cap), storage(new float[cap]) {}

  alignas(128) std::atomic<std::size_t> read{0};
  alignas(128) std::atomic<std::size_t> write{0};
  alignas(128) const std::size_t capacity;
  const std::unique_ptr<float[]> storage;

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

std::size_t SampleRing::Reader::capacity() const { return block_ ? block_->capacity : 0; }

}  // namespace mavren::audio
