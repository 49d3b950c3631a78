// Mixdown: the tracks of a finished recording summed sample by sample into one track file. The writer keeps
// the tracks aligned and of equal length, so no resampling, alignment or gain is applied.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "audio/records.h"
#include "common/clock.h"
#include "common/result.h"

struct sf_private_tag;  // libsndfile's SNDFILE

namespace mavren::audio {

// An open WAV file for reading, through libsndfile. Move-only; closed when released. One thread at a time.
class TrackReader {
 public:
  TrackReader(TrackReader&& other) noexcept;
  TrackReader& operator=(TrackReader&& other) noexcept;
  TrackReader(const TrackReader&) = delete;
  TrackReader& operator=(const TrackReader&) = delete;
  ~TrackReader();

  int channels() const { return channels_; }
  int sample_rate() const { return sample_rate_; }
  int bits_per_sample() const { return bits_; }  // 0 when the encoding is not integer PCM
  // Samples (per channel) that the header announces, as far as the file holds them.
  std::uint64_t frames() const { return frames_; }

  // Reads up to `out.size()` samples as signed 16-bit; answers how many were read (0 at the end or on a
  // read error).
  std::size_t read(std::span<std::int16_t> out);

 private:
  friend expected<TrackReader, AudioError> open_track_reader(const std::filesystem::path& path);
  TrackReader() = default;
  void close();

  sf_private_tag* file_ = nullptr;
  int channels_ = 0;
  int sample_rate_ = 0;
  int bits_ = 0;
  std::uint64_t frames_ = 0;
};

// Opens and parses a WAV file. Any failure is `Device` "无法读取 <path>:<the reader's description>".
expected<TrackReader, AudioError> open_track_reader(const std::filesystem::path& path);

// Mixes `tracks` (in order) into `output` and answers the samples written. One track is copied byte for
// byte. Two or more must be 16 kHz mono 16-bit; each output sample is the sum at its position clamped to
// -32767..32767, and the output is as long as the longest track. Memory stays at two one-second blocks
// whatever the length. The output may not be one of the inputs (`InvalidState`, nothing written).
// Errors: `InvalidState`, `Device` (unreadable track), `Io` (output). Blocks on disk I/O; any thread.
expected<std::uint64_t, AudioError> mix_tracks(std::span<const std::filesystem::path> tracks,
                                               const std::filesystem::path& output,
                                               std::shared_ptr<const Clock> clock = system_clock());

}  // namespace mavren::audio
