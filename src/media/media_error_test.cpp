/*
 * Pins the code and the user-facing text of media errors, one table row per kind. Each row builds
 * its error through the factory function and compares the converted result as a whole, so a
 * changed code or text fails here.
 */
#include "media/media_error.h"

#include <gtest/gtest.h>

namespace mavren::media {
namespace {

TEST(MediaError, EveryKindHasItsCodeAndText) {
  struct Case {
    MediaError error;
    const char* code;
    const char* message;
  };
  // A carried cause is put after the fixed text: "timeout" gives "下载失败:timeout".
  const Case cases[] = {
      {MediaError::no_ffmpeg(), "media.not_installed", "没有可用的 ffmpeg"},
      {MediaError::unsupported_platform("linux-x86_64"), "media.unsupported_platform",
       "当前平台没有可下载的 ffmpeg 构建:linux-x86_64"},
      {MediaError::download("timeout"), "media.download", "下载失败:timeout"},
      {MediaError::checksum_mismatch(), "media.checksum_mismatch", "校验失败:下载文件的 SHA256 与清单不一致"},
      {MediaError::install("x"), "media.install", "安装失败:x"},
      {MediaError::run("exit 1"), "media.run", "ffmpeg 执行失败:exit 1"},
      {MediaError::decode("bad"), "media.decode_failed", "无法解码音频:bad"},
      {MediaError::cancelled(), "media.cancelled", "已取消"},
      {MediaError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)), "media.io",
       "文件读写失败:No such file or directory"},
  };
  for (const auto& c : cases) {
    // Streaming the code names the failing row, and EXPECT lets the remaining rows run.
    EXPECT_EQ(media_error_to_command_error(c.error), CommandError::make(c.code, c.message)) << c.code;
  }
}

}  // namespace
}  // namespace mavren::media
