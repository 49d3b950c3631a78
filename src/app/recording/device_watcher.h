// The device watcher of the client: the audio engine's watcher thread "audio-device-watch", which lists the
// audio devices at once and then once per period, and reports a change that has held for two scans in a row
// to the pages as "audio://devices-changed" with the whole new list. Neither the list at start-up nor a
// change that reverts before its second scan is reported; while the microphone is denied nothing is listed.
#pragma once
#include <chrono>
#include <memory>
#include <string_view>

#include "audio/device_layer.h"
#include "audio/devices.h"
#include "audio/permission.h"

namespace mavren::app {

class AppHandle;

inline constexpr std::string_view kDevicesChangedEvent = "audio://devices-changed";
inline constexpr std::chrono::milliseconds kDeviceWatchPeriod{3000};

// The set-up hook keeps the handle in the state registry for the life of the process.
struct DeviceWatcher {
  audio::DeviceWatchHandle handle;
};

// Starts the watcher over `layer`, emitting through `app` (which must outlive the handle). A thread that
// cannot be started leaves the handle empty: there is then no watcher. Any thread.
audio::DeviceWatchHandle spawn_device_watcher(
    std::chrono::milliseconds period, AppHandle& app, std::shared_ptr<audio::DeviceLayer> layer,
    std::shared_ptr<const audio::ConsentStore> consent = audio::platform_consent_store());

}  // namespace mavren::app
