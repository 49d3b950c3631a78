#include "audio/records.h"

#include <gtest/gtest.h>

namespace mavren::audio {
namespace {

TEST(AudioError, DisplayTextsAndCommandCodes) {
  struct Case {
    AudioError error;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {AudioError::no_device("usb-mic"), "audio.no_device", "找不到音频设备:usb-mic"},
      {AudioError::unsupported(UnsupportedReason::MacOsTooOld), "audio.unsupported.macos_too_old",
       "当前环境不支持该功能:MacOsTooOld"},
      {AudioError::unsupported(UnsupportedReason::NotImplemented), "audio.unsupported.not_implemented",
       "当前环境不支持该功能:NotImplemented"},
      {AudioError::unsupported(UnsupportedReason::NoLoopbackSource), "audio.unsupported.no_loopback_source",
       "当前环境不支持该功能:NoLoopbackSource"},
      {AudioError::device("stream died"), "audio.device", "音频设备错误:stream died"},
      {AudioError::no_data(), "audio.no_data",
       "设备已打开但没有收到任何音频数据(可能没有麦克风权限,或设备被其他程序独占)"},
      {AudioError::from_io(std::make_error_code(std::errc::no_space_on_device)), "audio.io",
       "文件读写失败:No space left on device"},
      {AudioError::invalid_state("not recording"), "audio.invalid_state", "状态不允许该操作:not recording"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_error_to_command_error(c.error), CommandError::make(c.code, c.message)) << c.code;
  }
}

TEST(ProcessingOptions, DefaultIsTheDocumentedOne) {
  const ProcessingOptions d;
  EXPECT_EQ(d.mic, (SourceProcessing{true, NoiseLevel::moderate, true, true}));
  EXPECT_EQ(d.system, (SourceProcessing{false, std::nullopt, false, false}));
  EXPECT_EQ(d.echo_delay_hint_ms, 60);
}

}  // namespace
}  // namespace mavren::audio
