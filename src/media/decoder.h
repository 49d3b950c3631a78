// The in-process decoder: any audio file that FFmpeg's libraries understand, to the client's track format
// (16 kHz mono 16-bit PCM WAV), without the ffmpeg program.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/result.h"
#include "media/media_error.h"

namespace mavren::media {

// Where a decode writes before it succeeds: `output` with its extension replaced by "wav.part"
// ("audio.wav" -> "audio.wav.part").
std::filesystem::path partial_output_path(const std::filesystem::path& output);

// Decodes the first decodable audio stream of `input`, mixes it to mono (the average of the channels),
// resamples it to 16 kHz and writes it to `output`, through the part file that is renamed into place only
// when everything succeeded; on any failure or cancel the part file is gone and a file already at `output`
// is untouched. Damaged packets are skipped and counted (one warning at the end). The file is read from its
// own bytes only: its name is never taken as a protocol, and a container that points at other files or
// addresses (playlists, references) gets none of them.
//
// `cancel`, and whether the media jobs were stopped (stop_ffmpeg_jobs), are read once per packet; `on_progress` (optional) gets ratios 0..1 on the calling thread, one
// per packet when the stream's length is known, and 1.0 at the end. Blocking; any thread, starts none.
// Answers the duration written, samples × 1000 ÷ 16000 ms. Errors: Io (input, part file, rename),
// Decode (format, codec, damaged beyond use, nothing decoded, the writer), Cancelled.
expected<std::uint64_t, MediaError> decode_to_wav(const std::filesystem::path& input,
                                                  const std::filesystem::path& output,
                                                  const std::atomic<bool>& cancel,
                                                  const std::function<void(float)>& on_progress = {});

// Whether a failure of decode_to_wav() means that the file holds no audio at all: its format is not
// recognised (empty, or not the container its name claims), it has no audio stream, or nothing in it
// decodes to a sample. False for every other failure, an audio codec without a decoder among them.
bool holds_no_audio(const MediaError& error);
// Whether decode_to_wav() failed only because the file's audio is in a codec it has no decoder for.
bool undecodable_codec(const MediaError& error);

// What a conversion was asked to write.
enum class AudioOutput { wav, mp3 };

// Whether `file` holds what a conversion was asked for: an audio stream of that codec (16-bit PCM, MP3) at
// 16 kHz mono that yields samples. Answers the stream's length in ms as its packets give it (what can be
// read, whatever a header claims). Errors: Decode "没有解码出任何音频" when such a stream holds no samples;
// Run naming the file when it is anything else. Blocking; any thread.
expected<std::uint64_t, MediaError> check_audio_output(const std::filesystem::path& file, AudioOutput format);

// The length in ms of the first decodable audio stream of `file`, from its packets; none when the file
// cannot be read as audio. Reads the whole file. Blocking; any thread.
std::optional<std::uint64_t> audio_length(const std::filesystem::path& file);

// How much shorter than its source a conversion's output may be (an encoder's frame, rounding).
inline constexpr std::uint64_t kLengthToleranceMs = 100;

// Whether `output`, converted from `source`, is whole: check_audio_output() of it, and at least the
// source's audio length less kLengthToleranceMs (not compared when the source's length cannot be read).
// Errors: those of check_audio_output(); Run "输出文件不完整:..." with both lengths when it is short;
// Cancelled when the media jobs were stopped (stop_ffmpeg_jobs) meanwhile.
expected<void, MediaError> check_conversion(const std::filesystem::path& source, const std::filesystem::path& output,
                                            AudioOutput format);

}  // namespace mavren::media
