/*
 * Answers the device commands through a single process-wide device layer, held in an atomic shared
 * pointer so that installing and listing need no lock.
 */
#include "app/recording/device_commands.h"

#include <atomic>

namespace mavren::app {
namespace {

std::atomic<std::shared_ptr<audio::DeviceLayer>>& system_layer() {
  static std::atomic<std::shared_ptr<audio::DeviceLayer>> layer;
  return layer;
}

}  // namespace

void install_system_device_layer(std::shared_ptr<audio::DeviceLayer> layer) { system_layer().store(std::move(layer)); }

std::vector<audio::AudioDeviceInfo> audio_list_devices() {
  // Holds its own reference, so a replacement during the listing cannot destroy this layer.
  auto layer = system_layer().load();
  if (!layer) return {};
  return audio::list_devices(*layer);
}

audio::SystemAudioSupport audio_system_support() { return audio::system_audio_support(); }

}  // namespace mavren::app
