// SampleRing: the lock-free single-producer single-consumer ring of 32-bit float samples between a device's
// data callback (the only producer) and a pipeline thread (the only consumer). The consumer may sleep until
// enough samples arrive: the producer then wakes it with one futex call, never a lock.
#pragma once
#include <atomic>
#include <chrono>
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
  class Waker;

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
  // samples are lost and what is queued is never overwritten. Returns how many were kept. Wakes a reader
  // waiting for no more than the ring now holds (a system call only then).
  std::size_t push(std::span<const float> samples);

  std::size_t capacity() const;
  explicit operator bool() const { return block_ != nullptr; }

 private:
  friend class SampleRing;
  explicit Writer(std::shared_ptr<Block> block) : block_(std::move(block)) {}
  std::shared_ptr<Block> block_;
  std::size_t write_ = 0;
};

// The consumer's end. One thread at a time; takes no lock, and blocks only in wait.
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

  // Sleeps until the ring holds at least `min_samples` (clamped to 1..capacity), a Waker of this ring wakes
  // it, or `timeout` passes. A wake that came since the last wait returns at once. Answers whether the
  // ring holds `min_samples` now. An end with no ring returns at once.
  bool wait(std::size_t min_samples, std::chrono::nanoseconds timeout);

  // A handle any thread may use to end this reader's wait.
  Waker waker() const;

  std::size_t capacity() const;
  explicit operator bool() const { return block_ != nullptr; }

 private:
  friend class SampleRing;
  explicit Reader(std::shared_ptr<Block> block) : block_(std::move(block)) {}
  std::shared_ptr<Block> block_;
  std::size_t read_ = 0;
};

// Ends the reader's current or next wait (whoever stops a consumer sets its flag, then wakes it). Copyable;
// any thread.
class SampleRing::Waker {
 public:
  Waker() = default;  // wakes nothing
  void wake() const;

 private:
  friend class SampleRing::Reader;
  explicit Waker(std::shared_ptr<Block> block) : block_(std::move(block)) {}
  std::shared_ptr<Block> block_;
};

}  // namespace mavren::audio
