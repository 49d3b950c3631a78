// SampleRing: the lock-free single-producer single-consumer ring of 32-bit float samples between a device's
// data callback (the only producer) and a pipeline thread (the only consumer).
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace mavren::audio {

class SampleRing {
 public:
  // The ring the session makes per source start: about 10.9 s of 48 kHz stereo.
  static constexpr std::size_t kSessionCapacity = 1'048'576;

  class Writer;
  class Reader;

  // Makes a ring of `capacity` samples (at least 1) and returns its two ends. Each end may be moved to its own
  // thread; the storage is freed when both ends are gone.
  static std::pair<Writer, Reader> create(std::size_t capacity);

 private:
  struct Block;
};

// The producer's end. One thread at a time; never blocks, never allocates, takes no lock.
class SampleRing::Writer {
 public:
  Writer() = default;  // an end with no ring: push keeps nothing
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends the first min(samples.size(), free) samples and drops the rest: when the ring is full the newest
  // samples are lost and what is queued is never overwritten. Returns how many were kept.
  std::size_t push(std::span<const float> samples);

  std::size_t capacity() const;
  explicit operator bool() const { return block_ != nullptr; }

 private:
  friend class SampleRing;
  explicit Writer(std::shared_ptr<Block> block) : block_(std::move(block)) {}
  std::shared_ptr<Block> block_;
  std::size_t write_ = 0;
};

// The consumer's end. One thread at a time; never blocks, takes no lock.
class SampleRing::Reader {
 public:
  Reader() = default;  // an end with no ring: always empty
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // How many samples the ring holds now.
  std::size_t available() const;

  // Appends every sample the ring holds to `out`, oldest first, and frees their slots for the producer.
  // Returns how many were taken.
  std::size_t pop_all(std::vector<float>& out);

  std::size_t capacity() const;
  explicit operator bool() const { return block_ != nullptr; }

 private:
  friend class SampleRing;
  explicit Reader(std::shared_ptr<Block> block) : block_(std::move(block)) {}
  std::shared_ptr<Block> block_;
  std::size_t read_ = 0;
};

}  // namespace mavren::audio
