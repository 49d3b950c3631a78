#include "media/ffmpeg_runner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "common/thread.h"
#include "media/child_process.h"
#include "media/decoder.h"

namespace mavren::media {
namespace {

constexpr std::string_view kNoDuration = "无法读取媒体时长(文件可能不是有效的音视频)";
constexpr std::string_view kNoOutput = "没有生成输出文件";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kErrorTailLines = 4;
constexpr std::size_t kProbeOutputLimit = std::size_t{1} << 20;

// Lines as ffmpeg wrote them: cut at "\n", one "\r" before it dropped, no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// An unsigned decimal with an optional "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// Progress values from reader thread 1 to the job's thread.
struct ProgressChannel {
  std::mutex mutex;
  std::vector<std::uint64_t> values;  // guarded by mutex
};

void read_progress(int fd, ProgressChannel& channel) {
  std::string pending;
  std::vector<char> buffer(kReadBuffer);
  auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 is passed over; the pipe is read to its end whatever it holds, so that
    // ffmpeg never blocks on it.
    if (!text::is_valid_utf8(line)) return;
    if (auto ms = parse_out_time_us(line)) {
      std::lock_guard lock(channel.mutex);
      channel.values.push_back(*ms);
    }
  };
  for (;;) {
    const long n = read_some(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, newline - start));
      start = newline + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) take_line(pending);
}

std::string read_all(int fd) {
  std::string bytes;
  std::vector<char> buffer(kReadBuffer);
  for (;;) {
    const long n = read_some(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

expected<std::vector<std::filesystem::path>, MediaError> absolute_paths(
    std::initializer_list<const std::filesystem::path*> paths) {
  std::vector<std::filesystem::path> out;
  for (const auto* p : paths) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(*p, ec);
    if (ec) return unexpected(MediaError::from_io(ec));
    out.push_back(std::move(absolute));
  }
  return out;
}

expected<void, MediaError> run_job(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                   const std::filesystem::path& output, const JobControl& control,
                                   AudioOutput format, std::initializer_list<std::string_view> codec_args) {
  auto paths = absolute_paths({&input, &output});
  if (!paths) return unexpected(paths.error());
  const auto& in = (*paths)[0];
  const auto& out = (*paths)[1];
  auto duration = probe_duration(ffmpeg, in, control.cancel);
  auto args = ffmpeg_base_args();
  args.push_back("-i");
  args.push_back(in.native());
  for (auto a : codec_args) args.emplace_back(a);
  args.push_back(out.native());
  auto ran = run_ffmpeg_with_progress(ffmpeg.path, args, duration ? std::optional(*duration) : std::nullopt, control);
  if (!ran) return ran;
  // A clean exit is not proof of work: a broken build (or something else under that name) can end with 0
  // without writing anything, and the caller would then fail on a missing file as if it were its own fault.
  std::error_code error;
  if (!std::filesystem::is_regular_file(out, error)) return unexpected(MediaError::run(std::string(kNoOutput)));
  // Nor is a file: a stream without audio gives a header and no samples, a stand-in may write anything, and
  // an output cut short (a full disk) is still a playable file.
  return check_conversion(in, out, format);
}

}  // namespace

std::vector<std::string> ffmpeg_base_args() {
  return {"-y", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
}

expected<std::uint64_t, MediaError> parse_duration(std::string_view stderr_text) {
  const std::string text = text::lossy_utf8(stderr_text);
  const auto fail = [] { return unexpected(MediaError::run(std::string(kNoDuration))); };
  for (auto line : split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.starts_with("Duration:")) continue;
    std::string_view value = trimmed.substr(9);
    value = text::trim(value.substr(0, value.find(',')));
    if (value == "N/A") return fail();
    std::string_view pieces[3];
    for (auto& piece : pieces) {
      if (value.data() == nullptr) return fail();
      const auto colon = value.find(':');
      piece = value.substr(0, colon);
      value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    }
    const auto hours = parse_unsigned(pieces[0]);
    const auto minutes = parse_unsigned(pieces[1]);
    const auto seconds = parse_seconds(pieces[2]);
    if (!hours || !minutes || !seconds) return fail();
    // Truncation toward zero, with a negative or not-a-number product as 0 and a huge one saturated.
    const double product = *seconds * 1000.0;
    std::uint64_t ms = 0;
    if (product >= 18446744073709551616.0) {
      ms = std::numeric_limits<std::uint64_t>::max();
    } else if (product > 0) {
      ms = static_cast<std::uint64_t>(product);
    }
    return saturating_add(saturating_add(saturating_mul(*hours, 3'600'000), saturating_mul(*minutes, 60'000)), ms);
  }
  return fail();
}

expected<std::uint64_t, MediaError> probe_duration(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                                   const std::atomic<bool>& cancel,
                                                   std::chrono::milliseconds timeout) {
  auto paths = absolute_paths({&input});
  if (!paths) return unexpected(MediaError::run(paths.error().detail));
  // The exit status does not matter: without an output file ffmpeg fails, after printing what it found.
  auto run = run_captured(ffmpeg.path, {"-hide_banner", "-nostdin", "-i", (*paths)[0].native()}, timeout,
                          kProbeOutputLimit, &cancel);
  if (!run && child_processes_stopped()) return unexpected(MediaError::cancelled());
  if (!run) return unexpected(MediaError::run(run.error().message()));
  if (run->cancelled) return unexpected(MediaError::cancelled());
  return parse_duration(run->err);
}

expected<std::uint64_t, MediaError> probe_duration(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                                   std::chrono::milliseconds timeout) {
  const std::atomic<bool> never{false};
  return probe_duration(ffmpeg, input, never, timeout);
}

void stop_ffmpeg_jobs() { stop_all_child_processes(); }

bool ffmpeg_jobs_stopped() { return child_processes_stopped(); }

expected<void, MediaError> compress_to_mp3(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                           const std::filesystem::path& output, const JobControl& control) {
  return run_job(ffmpeg, input, output, control, AudioOutput::mp3,
                 {"-vn", "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k", "-f", "mp3"});
}

expected<void, MediaError> extract_wav(const FfmpegInfo& ffmpeg, const std::filesystem::path& input,
                                       const std::filesystem::path& output, const JobControl& control) {
  return run_job(ffmpeg, input, output, control, AudioOutput::wav,
                 {"-vn", "-map", "0:a:0", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"});
}

std::optional<std::uint64_t> parse_out_time_us(std::string_view line) {
  constexpr std::string_view kKey = "out_time_us=";
  if (!line.starts_with(kKey)) return std::nullopt;
  std::string_view value = text::trim(line.substr(kKey.size()));
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    if (value.empty() || value.front() == '-' || value.front() == '+') return std::nullopt;
  }
  std::int64_t us = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || us < 0) return std::nullopt;
  return static_cast<std::uint64_t>(us) / 1000;
}

expected<void, MediaError> run_ffmpeg_with_progress(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    std::optional<std::uint64_t> duration_ms,
                                                    const JobControl& control) {
  auto child = ChildProcess::spawn(program, args);
  if (!child && child_processes_stopped()) return unexpected(MediaError::cancelled());
  if (!child) return unexpected(MediaError::run(child.error().message()));

  auto channel = std::make_shared<ProgressChannel>();
  auto error_text = std::make_shared<std::string>();
  auto out = std::make_shared<UniqueFd>(child->take_stdout());
  auto err = std::make_shared<UniqueFd>(child->take_stderr());
  NamedThread out_reader;
  NamedThread err_reader;
  try {
    out_reader = NamedThread("ffmpeg-progress", [out, channel] {
      read_progress(out->get(), *channel);
      out->reset();
    });
    err_reader = NamedThread("ffmpeg-stderr", [err, error_text] {
      *error_text = read_all(err->get());
      err->reset();
    });
  } catch (const std::system_error& e) {
    // Killing the group closes the pipes, so a reader that did start ends and is joined on return.
    child->kill_and_reap();
    return unexpected(MediaError::run(e.what()));
  }
  // Declared after the readers, so on any early way out (a throwing callback) the child is gone before
  // they are joined and their pipes are closed.
  struct KillOnExit {
    ChildProcess& child;
    ~KillOnExit() { child.kill_and_reap(); }
  } kill_on_exit{*child};
  auto finish_readers = [&] {
    out_reader.join();
    err_reader.join();
  };

  const bool report = control.on_progress && duration_ms.has_value();
  const float total = report ? static_cast<float>(std::max<std::uint64_t>(*duration_ms, 1)) : 1.0f;
  auto drain = [&] {
    std::vector<std::uint64_t> taken;
    {
      std::lock_guard lock(channel->mutex);
      taken.swap(channel->values);
    }
    if (!report) return;
    for (auto value : taken) control.on_progress(std::min(1.0f, static_cast<float>(value) / total));
  };

  int status = 0;
  for (;;) {
    if (control.cancel.load() || child_processes_stopped()) {
      child->kill_and_reap();
      finish_readers();
      return unexpected(MediaError::cancelled());
    }
    drain();
    auto ended = child->try_wait();
    if (!ended) {
      child->kill_and_reap();
      finish_readers();
      return unexpected(MediaError::run(ended.error().message()));
    }
    if (*ended) {
      status = **ended;
      break;
    }
    std::this_thread::sleep_for(kRunPollInterval);
  }
  finish_readers();
  // What arrived between the last pass and the end is reported too, before the final 1.0.
  drain();

  const std::string text = text::lossy_utf8(*error_text);
  const auto lines = split_lines(text);
  // ffmpeg ends with 0 when its output could not be finished (a full disk while it writes an MP3's trailer
  // or closes the file): those words fail the run as a non-zero exit would.
  const bool unfinished = std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.starts_with("Error writing trailer of ") || line.starts_with("Error closing file ");
  });
  if (exit_code_of(status) == 0 && !unfinished) {
    if (control.on_progress) control.on_progress(1.0f);
    return {};
  }
  const std::size_t first = lines.size() > kErrorTailLines ? lines.size() - kErrorTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += " | ";
    joined += lines[i];
  }
  return unexpected(MediaError::run(std::move(joined)));
}

}  // namespace mavren::media
