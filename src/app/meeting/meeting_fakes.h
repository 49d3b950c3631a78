// Tests only: a meeting shell and a recorder that record what meeting detection asks of them.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/meeting/meeting_state.h"

namespace mavren::app::meeting_testing {

// Records every call, in order, as one line each.
class FakeShell final : public MeetingShell {
 public:
  // The body names the app twice, so a test sees whether each placeholder is filled: for Zoom the
  // call list should hold "notify T: Zoom 开会了, Zoom".
  MeetingTexts texts() override { return {"T", "{{app}} 开会了, {{app}}", "已为 {{app}} 开始录音", "出错"}; }
  // Only the microphone id is set. It marks a request as built from the stored defaults, and the
  // mode a test finds later must have been chosen by the caller.
  audio::StartArgs stored_start_args(bool system_audio) override {
    record(std::string("defaults ") + (system_audio ? "system" : "no-system"));
    audio::StartArgs args;
    args.mic_device_id = "stored-mic";
    return args;
  }
  void notify(std::string title, std::string body) override { record("notify " + title + ": " + body); }
  void refresh_tray() override { record("tray"); }
  void refresh_widget() override { record("widget"); }
  void toggle_recording(ToggleIntent intent, std::optional<std::string> id) override {
    record(std::string(intent == ToggleIntent::start ? "toggle start" : "toggle stop") + (id ? " " + *id : ""));
  }
  // A copy taken under the lock, because the monitor thread may still be adding lines while a test
  // compares.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Tests set the fields directly and without the lock, so they must do so while no monitor thread
// is using the recorder.
class FakeRecorder final : public MeetingRecorder {
 public:
  std::optional<std::string> active_id(AppHandle&) override {
    std::lock_guard lock(mutex_);
    return active;
  }
  bool system_audio_available() override { return system_audio; }
  expected<std::string, CommandError> start(AppHandle&, const audio::StartArgs& args) override {
    std::lock_guard lock(mutex_);
    // Kept before the failure check, so a refused start is counted as well.
    starts.push_back(args);
    if (fail) return unexpected(CommandError::make("recording.already_running", "已有录音在进行"));
    active = "rec-auto";
    return *active;
  }
  std::mutex mutex_;
  std::optional<std::string> active;
  bool system_audio = true;
  bool fail = false;
  std::vector<audio::StartArgs> starts;
};

}  // namespace mavren::app::meeting_testing
