// Test helpers for the media tools: a temporary folder, tiny shell-script stand-ins for ffmpeg, audio
// files made by the real ffmpeg program, and a WAV reader. Tests only; they throw on set-up failures.
#pragma once
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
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

// Ogg pages as the format has them: capture pattern, version, flags, granule position, serial number,
// sequence number, CRC (polynomial 0x04C11DB7 over the page with the field zero), segment table, packets.
inline std::string ogg_page(std::uint8_t flags, std::int64_t granule, std::uint32_t sequence,
                            const std::vector<std::string>& packets) {
  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  std::string segments;
  std::string body;
  for (const auto& packet : packets) {
    std::size_t n = packet.size();
    for (; n >= 255; n -= 255) segments += '\xFF';
    segments += static_cast<char>(n);
    body += packet;
  }
  std::string page = "OggS";
  page += '\0';
  page += static_cast<char>(flags);
  le(page, static_cast<std::uint64_t>(granule), 8);
  le(page, 7, 4);
  le(page, sequence, 4);
  le(page, 0, 4);
  page += static_cast<char>(segments.size());
  page += segments + body;
  std::uint32_t crc = 0;
  for (unsigned char byte : page) {
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return page;
}

// An Ogg file with one CELT audio stream, 48 kHz mono: real audio in a codec that FFmpeg's libraries have
// no decoder for (Debian builds them without libcelt). The packets are filler.
inline std::filesystem::path write_celt_ogg(const std::filesystem::path& path) {
  std::string head = "CELT    0.11.1";
  head.resize(28, '\0');
  for (std::uint32_t v : {0x80000009u, 60u, 48000u, 1u, 256u, 128u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) head += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  const std::string comment(8, '\0');  // no vendor, no comments
  std::vector<std::string> data;
  for (int i = 0; i < 50; ++i) data.emplace_back(40, static_cast<char>(i + 1));
  write_file(path, ogg_page(2, 0, 0, {head}) + ogg_page(0, 0, 1, {comment}) + ogg_page(4, 50 * 256, 2, data));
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
