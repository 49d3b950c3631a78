// Test helpers for track files: a temporary folder and an independent WAV reader and writer (libsndfile),
// so that tests check the files with other code than the code that wrote them.
#pragma once
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace mavren::audio::testing {

using TempDir = mavren::test::TempDir;

struct WavContents {
  int channels = 0;
  int sample_rate = 0;
  int format = 0;  // libsndfile's format word
  std::vector<std::int16_t> samples;
};

// Reads a whole WAV file with libsndfile; none when it does not open.
inline std::optional<WavContents> read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return std::nullopt;
  WavContents wav{info.channels, info.samplerate, info.format, {}};
  wav.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  wav.samples.resize(static_cast<std::size_t>(sf_read_short(file, wav.samples.data(), info.frames * info.channels)));
  sf_close(file);
  return wav;
}

// Writes a WAV file with libsndfile in the given layout (16-bit PCM unless `subtype` says otherwise).
inline bool write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                      int sample_rate = 16000, int channels = 1, int subtype = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const sf_count_t n = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  return n == static_cast<sf_count_t>(samples.size());
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The little-endian 32-bit field at `offset` of a file (4: RIFF size, 40: data size).
inline std::uint32_t header_field(const std::filesystem::path& path, std::size_t offset) {
  const auto bytes = file_bytes(path);
  if (bytes.size() < offset + 4) return 0;
  return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Runs `body` in a child process whose files may not grow beyond `limit` bytes; answers its exit code (100
// when it did not exit normally).
template <class Body>
int with_file_size_limit(rlim_t limit, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace mavren::audio::testing
