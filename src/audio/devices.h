// What the engine tells the client about audio devices: the device list with its rules, the filter that
// confirms a change of the list on two polls in a row, the device watcher's thread, and system-audio
// support.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/capture.h"
#include "audio/device_layer.h"
#include "audio/permission.h"
#include "audio/records.h"
#include "common/thread.h"

namespace mavren::audio {

// Every input device, then every output device, each in the layer's order. A device whose id or name cannot
// be read is left out; so is an input that is not the default input and whose lower-cased name contains
// "monitor" (the playback monitors the layer lists among its inputs). Never fails: a failed enumeration adds
// nothing. Asks the layer afresh on every call; any thread.
std::vector<AudioDeviceInfo> list_devices(DeviceLayer& layer);

// Reports a changed list only once two polls in a row have seen it. The first list is never reported, and a
// change that flips back before it is confirmed is never reported. One thread only.
class DeviceListDebouncer {
 public:
  // Takes one poll's list; answers the list to report, or none.
  std::optional<std::vector<AudioDeviceInfo>> update(std::vector<AudioDeviceInfo> list);

 private:
  std::optional<std::vector<AudioDeviceInfo>> last_;
  std::optional<std::vector<AudioDeviceInfo>> pending_;
};

// The device watcher: the thread "audio-device-watch", which polls at once and then once per period, and
// on each poll, while the microphone is not denied, lists the devices, passes the list through a
// DeviceListDebouncer and hands a reported list to `on_change` (on the watcher's thread).
// Releasing the handle (destroying it, or `release`) closes the watcher's stop channel and joins the thread:
// a watcher waiting between polls ends at once, one in the middle of a poll after that poll.
class DeviceWatchHandle {
 public:
  using OnChange = std::function<void(std::vector<AudioDeviceInfo>)>;

  DeviceWatchHandle() = default;  // holds no thread
  // Starts the watcher. When the thread cannot be started the handle holds no thread (and it is logged).
  static DeviceWatchHandle spawn(std::shared_ptr<DeviceLayer> layer, std::shared_ptr<const ConsentStore> consent,
                                 std::chrono::milliseconds period, OnChange on_change);

  DeviceWatchHandle(DeviceWatchHandle&&) noexcept = default;
  DeviceWatchHandle& operator=(DeviceWatchHandle&& other) noexcept;
  DeviceWatchHandle(const DeviceWatchHandle&) = delete;
  DeviceWatchHandle& operator=(const DeviceWatchHandle&) = delete;
  ~DeviceWatchHandle() { release(); }

  void release();
  bool running() const { return thread_.joinable(); }

 private:
  std::shared_ptr<StopChannel> stop_;
  NamedThread thread_;
};

// Whether system sound can be recorded here: always available, with no reason.
SystemAudioSupport system_audio_support();

}  // namespace mavren::audio
