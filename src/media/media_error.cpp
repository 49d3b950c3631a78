#include "media/media_error.h"

#include <array>
#include <string_view>

namespace mavren::media {
namespace {

struct KindText {
  std::string_view code;
  std::string_view text;  // display text, or its prefix when the kind carries a text
};

// Indexed by MediaErrorKind, in its order.
constexpr std::array<KindText, 9> kKinds{{
    {"media.not_installed", "没有可用的 ffmpeg"},
    {"media.unsupported_platform", "当前平台没有可下载的 ffmpeg 构建:"},
    {"media.download", "下载失败:"},
    {"media.checksum_mismatch", "校验失败:下载文件的 SHA256 与清单不一致"},
    {"media.install", "安装失败:"},
    {"media.run", "ffmpeg 执行失败:"},
    {"media.decode_failed", "无法解码音频:"},
    {"media.cancelled", "已取消"},
    {"media.io", "文件读写失败:"},
}};

const KindText& kind_text(MediaErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

}  // namespace

std::string MediaError::display() const {
  // Kinds without a payload have an empty detail, so one rule covers all nine.
  std::string text(kind_text(kind).text);
  text += detail;
  return text;
}

CommandError media_error_to_command_error(const MediaError& error) {
  return CommandError::make(std::string(kind_text(error.kind).code), error.display());
}

}  // namespace mavren::media
