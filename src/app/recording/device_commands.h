// The page's two device commands. They take no arguments, so they reach the sound server through the device
// layer that start-up installs for the life of the process (the same one the recording engine and the device
// watcher are handed).
#pragma once
#include <memory>
#include <vector>

#include "audio/device_layer.h"
#include "audio/devices.h"

namespace mavren::app {

// Installs the system's device layer; a later call replaces it. Any thread.
void install_system_device_layer(std::shared_ptr<audio::DeviceLayer> layer);

// `audio_list_devices`: the input devices, then the output devices, as the layer enumerates them; an empty
// list when no layer is installed or nothing can be listed. Blocks on the sound server for a moment.
std::vector<audio::AudioDeviceInfo> audio_list_devices();

// `audio_system_support`: whether system sound can be recorded here.
audio::SystemAudioSupport audio_system_support();

}  // namespace mavren::app
