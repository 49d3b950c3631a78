/*
 * Supplies two factories for meeting detection: each call of the first product makes a new
 * detector that owns its own process and audio sources, and each call of the second makes a new
 * X11 window source.
 */
#include "app/desktop/meeting_detectors.h"

#include "platform/procfs/procfs_processes.h"
#include "platform/pulse/pulse_audio_apps.h"
#include "platform/x11/x11_windows.h"

namespace mavren::app {

DetectorFactory system_meeting_detectors() {
  return [](meeting::Catalog catalog) {
    return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                      std::make_unique<platform::procfs::ProcfsProcessSource>(),
                                                      std::make_unique<platform::pulse::PulseAudioApps>());
  };
}

WindowsFactory system_meeting_windows() {
  return [] { return std::make_unique<platform::x11::X11WindowSource>(); };
}

}  // namespace mavren::app
