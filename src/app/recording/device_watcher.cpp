/*
 * Starts the audio engine's device watcher with a callback that passes the device list on to the
 * pages as a JSON event.
 */
#include "app/recording/device_watcher.h"

#include "app/frame/app_handle.h"

namespace mavren::app {

audio::DeviceWatchHandle spawn_device_watcher(std::chrono::milliseconds period, AppHandle& app,
                                              std::shared_ptr<audio::DeviceLayer> layer,
                                              std::shared_ptr<const audio::ConsentStore> consent) {
  return audio::DeviceWatchHandle::spawn(std::move(layer), std::move(consent), period,
                                         [&app](std::vector<audio::AudioDeviceInfo> list) {
                                           // No window is named, so the event goes to all pages.
                                           app.emit(kDevicesChangedEvent, json::write(list));
                                         });
}

}  // namespace mavren::app
