/*
 * Keeps what the threads of meeting detection share: the pending prompt, the handle of the running
 * monitor, and the id of a recording that detection started. Each value has its own mutex and
 * leaves only as a copy or by a swap with empty, so a monitor is stopped and joined with no lock
 * held. The recorder at the end passes detection's questions and its automatic start on to the
 * recording control.
 */
#include "app/meeting/meeting_state.h"

#include <utility>

#include "app/frame/app_handle.h"
#include "app/recording/recording_state.h"
#include "app/recording/start.h"
#include "audio/devices.h"

namespace mavren::app {

MeetingState::MeetingState(std::shared_ptr<MeetingShell> shell, std::shared_ptr<MeetingRecorder> recorder,
                           DetectorFactory detectors, WindowsFactory windows, std::shared_ptr<const Clock> clock,
                           MonitorTiming timing)
    : shell_(std::move(shell)),
      recorder_(std::move(recorder)),
      detectors_(std::move(detectors)),
      windows_(std::move(windows)),
      clock_(std::move(clock)),
      timing_(timing) {}

// The join must finish before the members go, since the monitor loop works on a reference to this
// state.
MeetingState::~MeetingState() {
  if (auto monitor = take_monitor()) {
    monitor->stop->store(true);
    monitor->thread.join();
  }
}

std::optional<meeting::MeetingDetection> MeetingState::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

void MeetingState::set_pending(std::optional<meeting::MeetingDetection> detection) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(detection);
}

// Reading and clearing happen under one lock, so of two callers racing for the prompt only one
// gets it.
std::optional<meeting::MeetingDetection> MeetingState::take_pending() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_, std::nullopt);
}

bool MeetingState::monitor_running() const {
  std::lock_guard lock(monitor_mutex_);
  return monitor_.has_value();
}

std::optional<MonitorHandle> MeetingState::take_monitor() {
  std::lock_guard lock(monitor_mutex_);
  // A plain move would leave the optional engaged with an emptied handle, and monitor_running
  // would go on answering true.
  return std::exchange(monitor_, std::nullopt);
}

void MeetingState::put_monitor(MonitorHandle handle) {
  std::optional<MonitorHandle> replaced;  // joined (if ever) outside the lock
  {
    std::lock_guard lock(monitor_mutex_);
    replaced = std::exchange(monitor_, std::move(handle));
  }
  if (replaced) {
    // The flag comes first: the loop ends only once it is set, so joining before that would block.
    replaced->stop->store(true);
    replaced->thread.join();
  }
}

void MeetingState::set_auto_started(std::string recording_id) {
  std::lock_guard lock(auto_mutex_);
  auto_started_ = std::move(recording_id);
}

std::optional<std::string> MeetingState::take_auto_started() {
  std::lock_guard lock(auto_mutex_);
  return std::exchange(auto_started_, std::nullopt);
}

std::optional<std::string> MeetingState::auto_started() const {
  std::lock_guard lock(auto_mutex_);
  return auto_started_;
}

namespace {

class RecordingControlRecorder final : public MeetingRecorder {
 public:
  std::optional<std::string> active_id(AppHandle& app) override { return app.state<RecordingState>()->active_id(); }
  bool system_audio_available() override { return audio::system_audio_support().available; }
  expected<std::string, CommandError> start(AppHandle& app, const audio::StartArgs& args) override {
    return start_recording(app, args);
  }
};

}  // namespace

std::shared_ptr<MeetingRecorder> recording_control_recorder() { return std::make_shared<RecordingControlRecorder>(); }

}  // namespace mavren::app
