/*
 * Turns float samples into a WAV file that grows on disk, and repairs such a file after an
 * interrupted run. Samples are converted into a fixed buffer, which is appended to the file when
 * it is full, at a header refresh or on closing. A refresh goes in a fixed order: buffer, header,
 * disk sync, then the new refresh time. Headers are written at offset 0 without moving the append
 * position. Repair works on a path alone and shares only the header and write helpers with the
 * writer.
 */
#include "audio/track_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "audio/frame_bus.h"

namespace mavren::audio {

namespace {

constexpr std::uint32_t kSaturated = 0xFFFFFFFFu;

// Reads errno, so it must run right after the failed call, before another call can overwrite it.
AudioError last_io_error() { return AudioError::from_io(std::error_code(errno, std::system_category())); }

// Stores the low byte first whatever the host's byte order, as WAV requires.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

std::array<std::uint8_t, kWavHeaderBytes> header_for_bytes(std::uint64_t data_bytes) {
  const std::uint32_t data = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, kSaturated));
  // The RIFF size counts the 36 header bytes after its own field plus the data. Adding 36 near the
  // 32-bit limit would wrap: 0xFFFFFFE0 + 36 would give 4, so the size saturates instead.
  const std::uint32_t riff = data > kSaturated - 36 ? kSaturated : data + 36;
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], riff);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);  // PCM
  put_u16(&h[22], 1);  // mono
  put_u32(&h[24], kSampleRate);
  // Bytes per second: 16000 samples of 2 bytes give 32000.
  put_u32(&h[28], kSampleRate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data);
  return h;
}

// Writes all of `size` bytes, retrying after signals and short writes.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Like write_all, but at an explicit offset. The descriptor's own position stays at the end of the
// data, so the next append continues there after a header rewrite.
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Closes the descriptor on every return path of repair_track. A negative value from a failed open
// may be held and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::int16_t to_pcm16(float sample) {
  // NaN passes through clamp unchanged, and converting it to an integer would be undefined.
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t samples) {
  // Doubling a count above half the 64-bit range would wrap to a small size, so it is pinned to
  // the maximum and saturates later.
  const std::uint64_t bytes = samples > std::numeric_limits<std::uint64_t>::max() / 2
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : samples * 2;
  return header_for_bytes(bytes);
}

expected<TrackWriter, AudioError> TrackWriter::create(const std::filesystem::path& path,
                                                      std::shared_ptr<const Clock> clock) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return make_unexpected(last_io_error());
  const auto header = wav_header(0);
  if (!write_all(fd, header.data(), header.size())) {
    // Taken before the close, which may change errno.
    AudioError error = last_io_error();
    ::close(fd);
    return make_unexpected(std::move(error));
  }
  return TrackWriter(path, fd, std::move(clock));
}

// The buffer lives on the heap, so moving a writer moves a pointer and not 8192 bytes. The refresh
// time starts at creation, which makes the first refresh due 2 s later.
TrackWriter::TrackWriter(std::filesystem::path path, int fd, std::shared_ptr<const Clock> clock)
    : path_(std::move(path)),
      fd_(fd),
      clock_(std::move(clock)),
      buffer_(std::make_unique<std::array<std::uint8_t, kTrackBufferBytes>>()),
      last_refresh_(clock_->monotonic()) {}

// Leaves the other writer with descriptor -1 and an empty buffer, so its destructor does nothing
// to the file.
TrackWriter::TrackWriter(TrackWriter&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      clock_(std::move(other.clock_)),
      buffer_(std::move(other.buffer_)),
      buffered_(std::exchange(other.buffered_, 0)),
      last_refresh_(other.last_refresh_),
      samples_(other.samples_) {}

TrackWriter& TrackWriter::operator=(TrackWriter&& other) noexcept {
  // Without this test a self-assignment would close the writer's own file.
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    clock_ = std::move(other.clock_);
    buffer_ = std::move(other.buffer_);
    buffered_ = std::exchange(other.buffered_, 0);
    last_refresh_ = other.last_refresh_;
    samples_ = other.samples_;
  }
  return *this;
}

TrackWriter::~TrackWriter() { close(); }

void TrackWriter::close() {
  if (fd_ < 0) return;
  (void)flush_buffer();
  ::close(fd_);
  // Marks the writer closed, so a second close returns at once and cannot close a descriptor
  // number reused elsewhere.
  fd_ = -1;
}

expected<void, AudioError> TrackWriter::flush_buffer() {
  if (buffered_ == 0) return {};
  if (!write_all(fd_, buffer_->data(), buffered_)) return make_unexpected(last_io_error());
  buffered_ = 0;
  return {};
}

expected<void, AudioError> TrackWriter::write_samples(std::span<const float> samples) {
  // Converting straight into the file buffer saves a second copy of every sample.
  std::size_t done = 0;
  while (done < samples.size()) {
    // The buffer is written out only when more samples need room; one filled exactly by the last
    // sample waits. It fills in steps of 2 bytes, so a sample is never split. From an empty
    // buffer, 5000 samples take 4096, flush, then leave 904 (1808 bytes) buffered.
    if (buffered_ == kTrackBufferBytes) {
      if (auto flushed = flush_buffer(); !flushed) return flushed;
    }
    const std::size_t take = std::min((kTrackBufferBytes - buffered_) / 2, samples.size() - done);
    std::uint8_t* out = buffer_->data() + buffered_;
    for (std::size_t i = 0; i < take; ++i) {
      // The unsigned cast keeps the bit pattern, so -1 becomes 0xFFFF and is stored as two 0xFF
      // bytes.
      const auto v = static_cast<std::uint16_t>(to_pcm16(samples[done + i]));
      out[2 * i] = static_cast<std::uint8_t>(v);
      out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    buffered_ += 2 * take;
    done += take;
  }
  samples_ += samples.size();
  // Reached by an empty append too, which can therefore trigger a due refresh.
  if (clock_->monotonic() - last_refresh_ >= kHeaderRefreshInterval) return refresh_header();
  return {};
}

expected<void, AudioError> TrackWriter::write_silence(std::uint64_t count) {
  static const std::vector<float> zeros(kSilenceBlockSamples, 0.0f);
  while (count > 0) {
    // The minimum is taken in 64 bits before narrowing. A count of 40000 goes out as 16000, 16000
    // and 8000; each block passes through write_samples and may refresh the header.
    const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(count, kSilenceBlockSamples));
    if (auto written = write_samples(std::span(zeros.data(), block)); !written) return written;
    count -= block;
  }
  return {};
}

expected<void, AudioError> TrackWriter::refresh_header() {
  // samples_ includes what is still buffered, so the data must reach the file before a header that
  // counts it.
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  const auto header = wav_header(samples_);
  if (!pwrite_all(fd_, header.data(), header.size(), 0)) return make_unexpected(last_io_error());
  if (::fdatasync(fd_) != 0) return make_unexpected(last_io_error());
  // Set only after the sync succeeded, so the next interval runs from the end of this refresh.
  last_refresh_ = clock_->monotonic();
  return {};
}

expected<std::uint64_t, AudioError> repair_track(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return make_unexpected(last_io_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return make_unexpected(last_io_error());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Too short for a full header, so there can be no samples to keep.
  if (length < kWavHeaderBytes) {
    const auto header = wav_header(0);
    if (::ftruncate(fd.get(), 0) != 0 || !pwrite_all(fd.get(), header.data(), header.size(), 0)) {
      return make_unexpected(last_io_error());
    }
    return 0;
  }
  // The header length is even, so clearing the lowest bit of the file length drops just a half
  // sample: 47 bytes become 46, which hold one sample. The result is at least 44, so the
  // subtractions below cannot wrap.
  const std::uint64_t even = length & ~std::uint64_t{1};
  const auto header = header_for_bytes(even - kWavHeaderBytes);
  if (::ftruncate(fd.get(), static_cast<off_t>(even)) != 0 ||
      !pwrite_all(fd.get(), header.data(), header.size(), 0) || ::fdatasync(fd.get()) != 0) {
    return make_unexpected(last_io_error());
  }
  return (even - kWavHeaderBytes) / 2;
}

}  // namespace mavren::audio
