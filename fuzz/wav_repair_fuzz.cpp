// Track repair on arbitrary file bytes: whatever the file held, it comes out a readable track whose header
// counts exactly the whole samples that follow it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/track_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const fs::path path = fs::temp_directory_path() / ("mavren-fuzz-track-" + std::to_string(getpid()) + ".wav");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto samples = mavren::audio::repair_track(path);
  if (!samples) std::abort();  // the file is there and writable: repair cannot fail
  const std::uintmax_t length = fs::file_size(path);
  if (length != mavren::audio::kWavHeaderBytes + 2 * *samples) std::abort();
  std::ifstream in(path, std::ios::binary);
  std::uint8_t header[mavren::audio::kWavHeaderBytes];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const auto expected = mavren::audio::wav_header(*samples);
  for (std::size_t i = 0; i < sizeof header; ++i)
    if (header[i] != expected[i]) std::abort();
  return 0;
}
