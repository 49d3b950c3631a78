// Who records from a microphone and who plays sound, from the PulseAudio server's streams (PipeWire's
// pulse server answers the same). Microphone users are the running record streams of applications on a
// source that is not a sink's monitor, so loopback capture does not count; each is named by the
// executable of its process (/proc/<pid>/exe), else by the binary name the client reported. Output sessions
// are the running playback streams, by their process id. Only streams of this program's user count: those
// whose process (by the id the stream names) runs as the real user id of this program.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "meeting/platform.h"
#include "platform/pulse/answer_watch.h"

namespace mavren::platform::pulse {

class LoopContext;

class PulseAudioApps final : public meeting::AudioAppsSource {
 public:
  // `server` as for PulseDeviceLayer; never starts a server. Connects on first use and again after the
  // connection is lost. `proc_root` is where process executables are looked up.
  explicit PulseAudioApps(std::optional<std::string> server = std::nullopt, std::filesystem::path proc_root = "/proc");
  ~PulseAudioApps() override;
  PulseAudioApps(const PulseAudioApps&) = delete;
  PulseAudioApps& operator=(const PulseAudioApps&) = delete;

  // One thread at a time. No server, a failed query, or a server that does not answer within kAnswerLimit:
  // no use, and no sessions (none). After a server failed to answer, calls in the next kAnswerLimit fail at
  // once, so one scan waits on a hung server once.
  meeting::MicrophoneUse microphone_users() override;
  std::optional<std::vector<std::uint32_t>> output_session_pids() override;

 private:
  LoopContext* context();  // the live connection, connecting when there is none; nullptr when that fails
  void drop();

  const std::optional<std::string> server_;
  const std::filesystem::path proc_root_;
  const std::uint32_t own_pid_;
  const std::uint32_t own_uid_;
  std::unique_ptr<LoopContext> context_;
  AnswerWatch watch_;
};

}  // namespace mavren::platform::pulse
