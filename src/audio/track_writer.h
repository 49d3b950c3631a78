// Track files: 16 kHz mono 16-bit PCM WAV with a 44-byte header that is valid from the first byte on. While a
// track grows, its header is rewritten with the current sizes and the file flushed to disk at least every
// 2 seconds, so a crash loses little and `repair_track` can finish a file from its length alone.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "audio/records.h"
#include "common/clock.h"
#include "common/result.h"

namespace mavren::audio {

inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::size_t kTrackBufferBytes = 8192;
inline constexpr std::chrono::seconds kHeaderRefreshInterval{2};
inline constexpr std::size_t kSilenceBlockSamples = 16000;

// A float sample as it enters a track: clamped to -1..1, times 32767 in float arithmetic, truncated toward
// zero. 1.0 -> 32767, -1.0 -> -32767 (never -32768), NaN -> 0.
std::int16_t to_pcm16(float sample);

// The 44-byte header of a track holding `samples` samples; sizes saturate at 0xFFFFFFFF.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint64_t samples);

// One open track. Owned by one thread at a time; movable, not copyable. Releasing it writes out what is
// still buffered (ignoring a failure) and closes the file without touching the header.
class TrackWriter {
 public:
  // Creates (or truncates) the file and writes the empty header straight to it. A file whose header could
  // not be written is closed and left as it is. Errors: `Io`.
  static expected<TrackWriter, AudioError> create(const std::filesystem::path& path,
                                                  std::shared_ptr<const Clock> clock = system_clock());

  TrackWriter(TrackWriter&& other) noexcept;
  TrackWriter& operator=(TrackWriter&& other) noexcept;
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;
  ~TrackWriter();

  // Converts and appends; then rewrites the header when 2 s have passed since the last refresh. A failed
  // append changes nothing counted; a failed refresh is reported although the samples were counted.
  expected<void, AudioError> write_samples(std::span<const float> samples);
  // Appends `count` zero samples in blocks of at most 16000.
  expected<void, AudioError> write_silence(std::uint64_t count);
  // Writes out the buffer, rewrites the header from the sample count and flushes the file to disk. On
  // failure the refresh stays due, so the next append tries again.
  expected<void, AudioError> refresh_header();

  // Samples appended so far, silence included.
  std::uint64_t samples() const { return samples_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  TrackWriter(std::filesystem::path path, int fd, std::shared_ptr<const Clock> clock);
  expected<void, AudioError> flush_buffer();
  void close();

  std::filesystem::path path_;
  int fd_ = -1;
  std::shared_ptr<const Clock> clock_;
  std::unique_ptr<std::array<std::uint8_t, kTrackBufferBytes>> buffer_;
  std::size_t buffered_ = 0;
  std::chrono::steady_clock::time_point last_refresh_;
  std::uint64_t samples_ = 0;
};

// Makes a track cut short by a crash readable: trusts the file length, not the old header. Drops a trailing
// half sample, rewrites the header and flushes to disk; a file shorter than a header becomes the empty WAV.
// Answers the number of samples the file now holds. Only for files that nothing is writing. Errors: `Io`.
expected<std::uint64_t, AudioError> repair_track(const std::filesystem::path& path);

}  // namespace mavren::audio
