// The meeting state: the prompt on offer, the running monitor thread, and the recording that detection
// started by itself. One instance for the life of the process, registered at start-up and found by type.
//
// Locks, each held only to read, copy or replace its value, never two at once: the pending lock, the
// monitor lock (the monitor thread never takes it, so joining under it cannot wait on it), the auto-start
// lock. The shell and the recording control are called with no lock held.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/toggles.h"
#include "audio/records.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"
#include "common/thread.h"
#include "meeting/records.h"
#include "meeting/scan.h"

namespace mavren::app {

class AppHandle;

// The notification texts the page pushed to the shell, copied once per handling.
struct MeetingTexts {
  std::string title;         // meetingTitle
  std::string body;          // meetingBody, may hold "{{app}}"
  std::string auto_started;  // meetingAutoStarted, may hold "{{app}}"
  std::string error_title;   // errorTitle
};

// What meeting detection needs of the desktop shell. Any thread (the monitor thread included); every member
// returns at once: main-loop work is posted, never waited for.
class MeetingShell {
 public:
  virtual ~MeetingShell() = default;
  virtual MeetingTexts texts() = 0;
  // The stored recording defaults as a start request, given whether system sound can be recorded.
  virtual audio::StartArgs stored_start_args(bool system_audio) = 0;
  virtual void notify(std::string title, std::string body) = 0;
  // Rebuild the tray menu / the widget from the recording phase and the pending prompt.
  virtual void refresh_tray() = 0;
  virtual void refresh_widget() = 0;
  // On a thread of its own: `start` starts a recording from the stored defaults unless one is active by
  // then; `stop` stops the recording `recording_id` if it is still the active one.
  virtual void toggle_recording(ToggleIntent intent, std::optional<std::string> recording_id) = 0;
};

// What meeting detection needs of the recording control. Any thread.
class MeetingRecorder {
 public:
  virtual ~MeetingRecorder() = default;
  virtual std::optional<std::string> active_id(AppHandle& app) = 0;
  virtual bool system_audio_available() = 0;
  // Blocking: the monitor thread's automatic start.
  virtual expected<std::string, CommandError> start(AppHandle& app, const audio::StartArgs& args) = 0;
};

// The registered RecordingState, start_recording and the sound server's system-audio support.
std::shared_ptr<MeetingRecorder> recording_control_recorder();

// Builds a scan context on the given catalog, with the system's sources. Called on the thread that will scan.
using DetectorFactory = std::function<std::unique_ptr<meeting::MeetingDetector>(meeting::Catalog)>;
// The desktop's top-level windows, for the running-programs list. Called on the thread that will read them.
using WindowsFactory = std::function<std::unique_ptr<meeting::WindowSource>()>;

// The monitor's pause between scans: `steps` sleeps of `step`, the stop flag tested before each.
struct MonitorTiming {
  std::chrono::milliseconds step{100};
  int steps = 30;
};

struct MonitorHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  NamedThread thread;
};

class MeetingState {
 public:
  MeetingState(std::shared_ptr<MeetingShell> shell, std::shared_ptr<MeetingRecorder> recorder,
               DetectorFactory detectors, WindowsFactory windows, std::shared_ptr<const Clock> clock = system_clock(),
               MonitorTiming timing = {});
  // Stops and joins a running monitor.
  ~MeetingState();
  MeetingState(const MeetingState&) = delete;
  MeetingState& operator=(const MeetingState&) = delete;

  std::optional<meeting::MeetingDetection> pending() const;
  void set_pending(std::optional<meeting::MeetingDetection> detection);
  // Takes the prompt out, leaving none.
  std::optional<meeting::MeetingDetection> take_pending();

  bool monitor_running() const;
  // Takes the running monitor out, if any (monitor lock held only for the swap).
  std::optional<MonitorHandle> take_monitor();
  void put_monitor(MonitorHandle handle);

  // The recording detection itself started, until a meeting's end is handled.
  void set_auto_started(std::string recording_id);
  std::optional<std::string> take_auto_started();
  std::optional<std::string> auto_started() const;

  MeetingShell& shell() const { return *shell_; }
  MeetingRecorder& recorder() const { return *recorder_; }
  const DetectorFactory& detectors() const { return detectors_; }
  const WindowsFactory& windows() const { return windows_; }
  const Clock& clock() const { return *clock_; }
  const MonitorTiming& timing() const { return timing_; }

 private:
  const std::shared_ptr<MeetingShell> shell_;
  const std::shared_ptr<MeetingRecorder> recorder_;
  const DetectorFactory detectors_;
  const WindowsFactory windows_;
  const std::shared_ptr<const Clock> clock_;
  const MonitorTiming timing_;

  mutable std::mutex pending_mutex_;  // guards pending_
  std::optional<meeting::MeetingDetection> pending_;
  mutable std::mutex monitor_mutex_;  // guards monitor_
  std::optional<MonitorHandle> monitor_;
  mutable std::mutex auto_mutex_;  // guards auto_started_
  std::optional<std::string> auto_started_;
};

}  // namespace mavren::app
