// A private PulseAudio daemon for system tests: its own runtime folder and socket, anonymous access, no
// hardware modules, never exits when idle. It has a null sink "vsink" as the speaker (the default output),
// and a null sink "micfeed" whose monitor is remapped to the source "vmic" as a virtual microphone (the
// default input): what is played into "micfeed" is what "vmic" records, paced in real time.
// The daemon is stopped by its PID when the object goes (and by the kernel when the thread that started it
// ends, so a crashed test leaves no daemon behind).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mavren::test {

// A child process started from an argument vector, stopped by its PID.
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up in PATH) with the current environment plus `env` ("NAME=value", replacing).
  static mavren::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv,
                                                           const std::vector<std::string>& env = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { stop(); }

  pid_t pid() const { return pid_; }
  // Waits for the child to end and answers its wait status (-1 when there is no child).
  int wait();
  // Sends SIGTERM, waits up to 5 s, then SIGKILL; reaps it. Nothing when there is no child.
  void stop();

 private:
  pid_t pid_ = -1;
};

class PulseDaemon {
 public:
  static constexpr std::string_view kSpeaker = "vsink";
  static constexpr std::string_view kSpeakerName = "Virtual_Speaker";
  static constexpr std::string_view kMicFeed = "micfeed";
  static constexpr std::string_view kMicFeedName = "Mic_Feed";
  static constexpr std::string_view kMicrophone = "vmic";
  static constexpr std::string_view kMicrophoneName = "Virtual_Mic";

  // Starts a daemon and waits until it answers. An error text when the daemon cannot start.
  static mavren::expected<std::unique_ptr<PulseDaemon>, std::string> start();
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The server address clients connect to: "unix:<runtime folder>/native".
  const std::string& server() const { return server_; }
  const std::filesystem::path& runtime_dir() const { return dir_; }
  pid_t pid() const { return daemon_.pid(); }

  // Runs pactl against this daemon; its standard output, or an error text with its exit status.
  mavren::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;

  // Plays a sine of `frequency` Hz and `amplitude` (full scale 1.0) for `seconds` into `sink`, as 48 kHz
  // float samples on `channels` channels, through pacat. The player runs until it is done (ChildProcess::wait)
  // or the process object goes.
  mavren::expected<ChildProcess, std::string> play_tone(std::string_view sink, double frequency, double seconds,
                                                        float amplitude = 0.5f, int channels = 2) const;
  // Feeds the virtual microphone: a tone played into "micfeed".
  mavren::expected<ChildProcess, std::string> feed_microphone(double frequency, double seconds,
                                                              float amplitude = 0.5f) const {
    return play_tone(kMicFeed, frequency, seconds, amplitude, 1);
  }

 private:
  PulseDaemon() = default;
  std::filesystem::path dir_;
  std::string server_;
  ChildProcess daemon_;
  mutable int tone_files_ = 0;
};

}  // namespace mavren::test
