// The media tools' error: nine kinds with their user-facing texts, and their command-error codes.
#pragma once
#include <string>
#include <system_error>

#include "common/command_error.h"

namespace mavren::media {

// The kinds, in their fixed order (the command-error codes are indexed by it).
enum class MediaErrorKind {
  NoFfmpeg,
  UnsupportedPlatform,
  Download,
  ChecksumMismatch,
  Install,
  Run,
  Decode,
  Cancelled,
  Io,
};

// A plain value, any thread. `detail` is the carried text (the platform, the cause); for `Io` it is the
// system's text of `io`. Kinds that carry nothing leave it empty.
struct MediaError {
  MediaErrorKind kind = MediaErrorKind::NoFfmpeg;
  std::string detail;
  std::error_code io;

  static MediaError no_ffmpeg() { return {MediaErrorKind::NoFfmpeg, {}, {}}; }
  static MediaError unsupported_platform(std::string platform) {
    return {MediaErrorKind::UnsupportedPlatform, std::move(platform), {}};
  }
  static MediaError download(std::string cause) { return {MediaErrorKind::Download, std::move(cause), {}}; }
  static MediaError checksum_mismatch() { return {MediaErrorKind::ChecksumMismatch, {}, {}}; }
  static MediaError install(std::string cause) { return {MediaErrorKind::Install, std::move(cause), {}}; }
  static MediaError run(std::string cause) { return {MediaErrorKind::Run, std::move(cause), {}}; }
  static MediaError decode(std::string cause) { return {MediaErrorKind::Decode, std::move(cause), {}}; }
  static MediaError cancelled() { return {MediaErrorKind::Cancelled, {}, {}}; }
  // A file-system error passed on unchanged.
  static MediaError from_io(const std::error_code& error) { return {MediaErrorKind::Io, error.message(), error}; }

  // The user-facing text, e.g. "下载失败:" followed by the cause.
  std::string display() const;
};

// Code from the kind ("media.not_installed", ..., "media.io"), message the display text.
CommandError media_error_to_command_error(const MediaError& error);

}  // namespace mavren::media
