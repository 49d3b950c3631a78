/*
 * Sums 16-bit mono track files block by block into one output file. Tracks are read through
 * TrackReader, which owns a libsndfile handle, and the result goes out through TrackWriter.
 * mix_tracks first rules out an empty list and an output that is also an input, copies a lone
 * track as it stands, and otherwise opens and checks all tracks before it creates the output.
 * Failures come back as AudioError values.
 */
#include "audio/mixdown.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/frame_bus.h"
#include "audio/track_writer.h"

namespace mavren::audio {

namespace {

constexpr std::size_t kBlockSamples = 16000;  // one second
constexpr std::size_t kReadChunk = 4096;

// Encodings outside integer PCM, such as float, give 0, which fails the 16-bit check in
// mix_tracks.
int bits_of(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
      return 32;
    default:
      return 0;
  }
}

AudioError unreadable(const std::filesystem::path& path, const std::string& why) {
  return AudioError::device("无法读取 " + path.string() + ":" + why);
}

// True when `output` names the same file as `input`, by identity (links included) or by canonical path.
bool same_file(const std::filesystem::path& input, const std::filesystem::path& output) {
  // Comparing identity catches symbolic and hard links, but needs an output that exists. For one
  // that does not, the resolved paths are compared, so "./a.wav" and "a.wav" in one directory
  // still match.
  std::error_code ec;
  if (std::filesystem::equivalent(input, output, ec)) return true;
  const auto a = std::filesystem::weakly_canonical(input, ec);
  if (ec) return false;
  const auto b = std::filesystem::weakly_canonical(output, ec);
  return !ec && a == b;
}

}  // namespace

// The source is left with a null handle, so its destructor closes nothing and the file has one
// owner.
TrackReader::TrackReader(TrackReader&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      channels_(other.channels_),
      sample_rate_(other.sample_rate_),
      bits_(other.bits_),
      frames_(other.frames_) {}

TrackReader& TrackReader::operator=(TrackReader&& other) noexcept {
  if (this != &other) {
    close();
    file_ = std::exchange(other.file_, nullptr);
    channels_ = other.channels_;
    sample_rate_ = other.sample_rate_;
    bits_ = other.bits_;
    frames_ = other.frames_;
  }
  return *this;
}

TrackReader::~TrackReader() { close(); }

void TrackReader::close() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
}

std::size_t TrackReader::read(std::span<std::int16_t> out) {
  // libsndfile counts single samples here, not one per channel group, so the size of out must be a
  // multiple of the channel count. mix_tracks reads mono files only, where the two agree.
  const sf_count_t n = sf_read_short(file_, out.data(), static_cast<sf_count_t>(out.size()));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

expected<TrackReader, AudioError> open_track_reader(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // With a null handle, sf_strerror describes the most recent failed open.
  if (file == nullptr) return make_unexpected(unreadable(path, sf_strerror(nullptr)));
  TrackReader reader;
  // The reader owns the handle from here on, so the early return below closes the file.
  reader.file_ = file;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
    return make_unexpected(unreadable(path, "File is not a WAV file."));
  }
  reader.channels_ = info.channels;
  reader.sample_rate_ = info.samplerate;
  reader.bits_ = bits_of(info.format);
  reader.frames_ = info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0;
  return reader;
}

expected<std::uint64_t, AudioError> mix_tracks(std::span<const std::filesystem::path> tracks,
                                               const std::filesystem::path& output,
                                               std::shared_ptr<const Clock> clock) {
  if (tracks.empty()) return make_unexpected(AudioError::invalid_state("没有可混音的分轨"));
  // Creating the output truncates it, so an output that is one of the inputs would destroy that track.
  for (const auto& track : tracks) {
    if (same_file(track, output)) return make_unexpected(AudioError::invalid_state("混音输出不能覆盖输入分轨"));
  }

  // A lone track skips the format check, so a stereo or 48 kHz file is accepted too. Opening it
  // afterwards serves to learn its length.
  if (tracks.size() == 1) {
    std::error_code ec;
    std::filesystem::copy_file(tracks[0], output, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return make_unexpected(AudioError::from_io(ec));
    auto reader = open_track_reader(tracks[0]);
    if (!reader) return make_unexpected(reader.error());
    return reader->frames();
  }

  std::vector<TrackReader> readers;
  readers.reserve(tracks.size());
  for (const auto& track : tracks) {
    auto reader = open_track_reader(track);
    if (!reader) return make_unexpected(reader.error());
    readers.push_back(std::move(*reader));
  }
  for (const auto& reader : readers) {
    if (reader.channels() != 1 || reader.sample_rate() != static_cast<int>(kSampleRate) ||
        reader.bits_per_sample() != 16) {
      return make_unexpected(AudioError::invalid_state("分轨格式必须是 16kHz 单声道 16-bit"));
    }
  }

  // Created after all tracks have passed, so a refused mix leaves an existing output untouched.
  auto writer = TrackWriter::create(output, std::move(clock));
  if (!writer) return make_unexpected(writer.error());

  // 32 bits keep the sum exact until it is clamped: two samples of 20000 make 40000, beyond the
  // 16-bit range.
  std::vector<std::int32_t> sums(kBlockSamples);
  std::vector<float> mixed(kBlockSamples);
  std::array<std::int16_t, kReadChunk> chunk{};
  for (;;) {
    // Reads add to the sums, so the previous block must be cleared first. A track that has ended
    // adds nothing and counts as silence.
    std::fill(sums.begin(), sums.end(), 0);
    std::size_t block = 0;
    for (auto& reader : readers) {
      // A read that fails (a file shorter than its header) ends this track's share of the block.
      std::size_t position = 0;
      while (position < kBlockSamples) {
        // A full block takes four reads: three of 4096 and one of 3712. The limit keeps the last
        // one from running past the end of sums.
        const std::size_t n = reader.read(std::span(chunk.data(), std::min(kReadChunk, kBlockSamples - position)));
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) sums[position + i] += chunk[i];
        position += n;
      }
      // The longest share sets the block's length, so the output follows the longest track.
      block = std::max(block, position);
    }
    if (block == 0) break;
    for (std::size_t i = 0; i < block; ++i) {
      // 40000 / 32767 is about 1.22 and becomes 1.0; -32769 becomes -1.0; 15000 stays at about
      // 0.458.
      mixed[i] = std::clamp(static_cast<float>(sums[i]) / 32767.0f, -1.0f, 1.0f);
    }
    if (auto written = writer->write_samples(std::span(mixed.data(), block)); !written) {
      return make_unexpected(written.error());
    }
  }
  // The header does not count the written samples until it is refreshed; without this step readers
  // would see an empty file.
  if (auto refreshed = writer->refresh_header(); !refreshed) return make_unexpected(refreshed.error());
  return writer->samples();
}

}  // namespace mavren::audio
