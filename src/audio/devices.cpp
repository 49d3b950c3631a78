/*
 * Builds the device list shown to the client and watches it for changes on a thread of its own. On
 * each permitted poll the watcher asks the layer for a fresh list, passes it through a debouncer
 * that lives on that thread, and calls the callback with a confirmed change. The handle and the
 * thread share only the stop channel, so the handle can be moved while the watcher runs.
 */
#include "audio/devices.h"

#include <string>
#include <system_error>

#include "common/log.h"
#include "common/text.h"

namespace mavren::audio {

namespace {

// No device and an unreadable id both give an empty result, and then no entry is marked as
// default.
std::optional<std::string> id_of(const std::shared_ptr<AudioDevice>& device) {
  if (!device) return std::nullopt;
  auto id = device->id();
  return id ? std::optional<std::string>(std::move(*id)) : std::nullopt;
}

void append_devices(DeviceLayer& layer, DeviceDirection direction, const std::optional<std::string>& default_id,
                    std::vector<AudioDeviceInfo>& out) {
  auto devices = layer.devices();
  // On failure `out` keeps what an earlier call put there.
  if (!devices) return;
  for (const auto& device : *devices) {
    if (device->direction() != direction) continue;
    auto id = device->id();
    auto name = device->name();
    if (!id || !name) continue;
    const bool is_default = default_id && *default_id == *id;
    // The default input is exempt, so a monitor chosen as the system's input stays visible. Render
    // devices are not filtered by name.
    if (direction == DeviceDirection::capture && !is_default &&
        text::to_lower(*name).find("monitor") != std::string::npos) {
      continue;
    }
    out.push_back({std::move(*id), std::move(*name),
                   direction == DeviceDirection::capture ? DeviceKind::input : DeviceKind::output, is_default});
  }
}

}  // namespace

// The layer is enumerated twice, once per direction, so a device change between the calls may show
// in only one half.
std::vector<AudioDeviceInfo> list_devices(DeviceLayer& layer) {
  const auto default_input = id_of(layer.default_input_device());
  const auto default_output = id_of(layer.default_output_device());
  std::vector<AudioDeviceInfo> out;
  append_devices(layer, DeviceDirection::capture, default_input, out);
  append_devices(layer, DeviceDirection::render, default_output, out);
  return out;
}

std::optional<std::vector<AudioDeviceInfo>> DeviceListDebouncer::update(std::vector<AudioDeviceInfo> list) {
  if (!last_) {
    last_ = std::move(list);
    return std::nullopt;
  }
  // Seeing the reported list again cancels a pending change. With A reported, the polls B, A, B
  // report nothing, and another B is needed to confirm.
  if (list == *last_) {
    pending_.reset();
    return std::nullopt;
  }
  // A different change replaces the pending one and starts its own confirmation.
  if (!pending_ || *pending_ != list) {
    pending_ = std::move(list);
    return std::nullopt;
  }
  pending_.reset();
  last_ = list;
  return list;
}

DeviceWatchHandle DeviceWatchHandle::spawn(std::shared_ptr<DeviceLayer> layer,
                                           std::shared_ptr<const ConsentStore> consent,
                                           std::chrono::milliseconds period, OnChange on_change) {
  DeviceWatchHandle handle;
  auto stop = std::make_shared<StopChannel>();
  try {
    handle.thread_ = NamedThread("audio-device-watch", [layer = std::move(layer), consent = std::move(consent),
                                                        period, on_change = std::move(on_change), stop] {
      DeviceListDebouncer debouncer;
      do {
        // In a do-while loop `continue` jumps to the condition, so a denied poll still waits out
        // the period and still notices a closed channel.
        if (permission_status_of(PermissionKind::microphone, *consent) == PermissionStatus::denied) continue;
        if (auto changed = debouncer.update(list_devices(*layer))) on_change(std::move(*changed));
      } while (!stop->wait_closed(period));
    });
  } catch (const std::system_error& e) {
    logger("mavren_audio::source")->warn("cannot start audio-device-watch: {}", e.what());
    return handle;
  }
  handle.stop_ = std::move(stop);
  return handle;
}

DeviceWatchHandle& DeviceWatchHandle::operator=(DeviceWatchHandle&& other) noexcept {
  if (this != &other) {
    // The watcher held so far is stopped and joined before its members are overwritten.
    release();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void DeviceWatchHandle::release() {
  // The channel is closed before the join, or the join would wait for a loop that never ends.
  // Calling this from on_change would make the watcher join itself.
  if (auto stop = std::move(stop_)) stop->close();
  thread_.join();
}

SystemAudioSupport system_audio_support() { return {true, std::nullopt}; }

}  // namespace mavren::audio
