// The ffmpeg jobs: MP3 compression, WAV extraction and the duration probe, run as child processes (an
// argument vector, never a shell) with progress and cancel. Every call is blocking and runs on its caller's
// thread (a blocking-pool thread); a run adds two reader threads that have ended when the call returns.
// Every input and output path is handed to ffmpeg in absolute form, so a file name can never be read as
// an option ("-i") or a protocol ("http:", "concat:").
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media/media_error.h"
#include "media/records.h"

namespace mavren::media {

// A duration probe that has not ended after this long is killed and reaped; what it wrote so far is read.
inline constexpr std::chrono::milliseconds kDurationProbeTimeout{30000};
// How often a run looks at the cancel flag, the progress and the child.
inline constexpr std::chrono::milliseconds kRunPollInterval{50};

// Owned by the caller for the length of one job. `cancel` is only read (atomically, once per pass);
// `on_progress`, when set, receives ratios 0..1 on the calling thread, in order.
struct JobControl {
  const std::atomic<bool>& cancel;
  std::function<void(float)> on_progress;
};

// "-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1".
std::vector<std::string> ffmpeg_base_args();

// The file's duration from ffmpeg's "Duration:" line, in milliseconds. Errors: Run carrying the system's
// text when ffmpeg cannot start, else "无法读取媒体时长(文件可能不是有效的音视频)"; Cancelled as soon as
// `cancel` is seen set (looked at every 50 ms), the probe killed.
expected<std::uint64_t, MediaError> probe_duration(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                                   const std::atomic<bool>& cancel,
                                                   std::chrono::milliseconds timeout = kDurationProbeTimeout);
// The same without a cancel.
expected<std::uint64_t, MediaError> probe_duration(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                                   std::chrono::milliseconds timeout = kDurationProbeTimeout);

// The duration rule on a probe's standard error (the first line that begins "Duration:" once trimmed).
expected<std::uint64_t, MediaError> parse_duration(std::string_view stderr_text);

// Any audio or video file to a mono 16 kHz 32 kbit/s MP3 at `output` (written by ffmpeg in place, an
// existing file replaced; a failed or cancelled job may leave part of it). Errors: Run, Cancelled; Run
// carrying "没有生成输出文件" when ffmpeg ended with 0 but `output` is not there; a written file that is not
// what was asked for, or is shorter than the input's audio, fails as check_conversion() says (decoder.h).
expected<void, MediaError> compress_to_mp3(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                           const std::filesystem::path& output, const JobControl& control);

// The first audio stream of any file to a 16 kHz mono 16-bit PCM WAV at `output`; as compress_to_mp3.
expected<void, MediaError> extract_wav(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                       const std::filesystem::path& output, const JobControl& control);

// The client's end: every running job, probe and in-process decode ends as Cancelled at once, the process
// groups killed, and no ffmpeg is started any more. Any thread.
void stop_ffmpeg_jobs();
bool ffmpeg_jobs_stopped();

// Runs `program` with `args` until it ends or `control.cancel` is seen set, or the jobs were stopped (then
// its process group is killed and Cancelled answered). Progress is reported when `duration_ms` is known (out_time ÷ duration,
// at most 1), and 1.0 once more on success. A non-zero exit, or an exit with 0 after ffmpeg said it could not
// finish its output ("Error writing trailer of ...", "Error closing file ..."), answers Run carrying the last
// 4 lines of its standard error joined by " | ".
expected<void, MediaError> run_ffmpeg_with_progress(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    std::optional<std::uint64_t> duration_ms,
                                                    const JobControl& control);

// "out_time_us=<non-negative integer>" as milliseconds; none for any other line.
std::optional<std::uint64_t> parse_out_time_us(std::string_view line);

}  // namespace mavren::media
