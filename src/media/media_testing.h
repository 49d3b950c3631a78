// Test helpers for the media tools: a temporary folder, tiny shell-script stand-ins for ffmpeg, audio
// files made by the real ffmpeg program, and a WAV reader. Tests only; they throw on set-up failures.
#pragma once
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/child_process.h"
#include "tests/support/temp_dir.h"

namespace mavren::media::testing {

using TempDir = mavren::test::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An executable /bin/sh script at `path` with `body` after the interpreter line.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

// Runs the real ffmpeg program with `args` (after "-y -nostdin -hide_banner -loglevel error").
inline void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  auto run = run_captured("/usr/bin/ffmpeg", all, std::chrono::minutes(2));
  if (!run || run->exit_code != 0) {
    throw std::runtime_error("ffmpeg failed: " + (run ? run->err : run.error().message()));
  }
}

// `seconds` of a sine at `frequency` Hz, `rate` Hz, `channels` channels, encoded by the options `codec`
// into `path` (its extension picks the container).
inline std::filesystem::path make_tone(const std::filesystem::path& path, double seconds, int frequency, int rate,
                                       int channels, const std::vector<std::string>& codec = {}) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" +
                                    std::to_string(rate) + ":duration=" + std::to_string(seconds)};
  args.insert(args.end(), {"-ac", std::to_string(channels)});
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(path.string());
  ffmpeg(args);
  return path;
}

struct Wav {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;
};

inline Wav read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  Wav wav{info.samplerate, info.channels, info.format, std::vector<float>(static_cast<std::size_t>(info.frames * info.channels))};
  sf_read_float(f, wav.samples.data(), static_cast<sf_count_t>(wav.samples.size()));
  sf_close(f);
  return wav;
}

// Whether process `pid` is gone or only a zombie waiting for its new parent.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// Waits (bounded) until `path` exists with some content, e.g. a pid file written by a script.
inline std::string wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) {
      auto text = read_file(path);
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("no " + path.string());
}

}  // namespace mavren::media::testing

namespace mavren::media::testing {

// The processes whose parent is this test process (any of its threads), from /proc.
inline std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) children.push_back(pid);
  }
  return children;
}

}  // namespace mavren::media::testing
