// A scripted audio device layer for rule tests: devices with their ids, names, configurations and failures,
// streams that deliver only what the test hands them (at once, or once a first-buffer delay has passed on
// an injected clock), stream errors on demand, and failing builds and plays.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_layer.h"
#include "common/clock.h"

namespace mavren::test {

struct FakeDevice {
  std::string id;
  std::string name;
  audio::DeviceDirection direction = audio::DeviceDirection::capture;
  bool id_fails = false;    // id() answers an error
  bool name_fails = false;  // name() answers an error

  // For the device's own direction; the other direction answers an error / an empty list.
  mavren::expected<audio::StreamConfig, audio::DeviceError> default_config =
      audio::StreamConfig{2, 48000, audio::SampleFormat::F32};
  mavren::expected<std::vector<audio::SupportedConfigRange>, audio::DeviceError> supported =
      std::vector<audio::SupportedConfigRange>{};

  std::optional<std::string> build_error;  // build_input_stream fails with this text
  std::optional<std::string> play_error;   // play fails with this text

  // When set, a playing stream delivers `first_buffer` once this much time has passed on the layer's clock
  // after play (zero: inside play itself). Unset: the stream delivers only what `deliver` hands it.
  std::optional<std::chrono::milliseconds> first_buffer_delay;
  std::vector<float> first_buffer = std::vector<float>(16, 0.0f);  // F32 streams only
};

// What the fake knows of one stream it built.
struct FakeStreamInfo {
  std::string device_id;
  audio::StreamConfig config;
  bool playing = false;
  bool released = false;
  std::string built_on;  // name of the thread that built it
};

class FakeDeviceLayer final : public audio::DeviceLayer {
 public:
  explicit FakeDeviceLayer(std::shared_ptr<const Clock> clock = system_clock());
  ~FakeDeviceLayer() override;

  // Scripting. Any thread.
  void add_device(FakeDevice device);
  void remove_device(const std::string& id);
  void set_default_input(std::optional<std::string> id);
  void set_default_output(std::optional<std::string> id);
  void set_enumeration_error(std::optional<std::string> message);

  // Streams built so far, in order.
  std::vector<FakeStreamInfo> streams() const;
  // Streams built and not yet released.
  std::size_t live_streams() const;
  // How many times devices() was called.
  std::size_t enumerations() const;

  // Delivers one buffer of raw samples to the newest live stream of `device_id`, on the caller's thread, as
  // the layer's callback thread would. Answers false when there is no such stream or it is not playing.
  bool deliver_raw(const std::string& device_id, const void* data, std::size_t sample_count);
  template <class T>
  bool deliver(const std::string& device_id, const std::vector<T>& samples) {
    return deliver_raw(device_id, samples.data(), samples.size());
  }
  // Reports an error on the newest live stream of `device_id`.
  bool raise_error(const std::string& device_id, audio::StreamError error);
  // Delivers the first buffers whose delay has passed on the clock; tests call it whenever they move the
  // clock.
  void deliver_due();

  // DeviceLayer
  std::shared_ptr<audio::AudioDevice> default_input_device() override;
  std::shared_ptr<audio::AudioDevice> default_output_device() override;
  mavren::expected<std::vector<std::shared_ptr<audio::AudioDevice>>, audio::DeviceError> devices() override;
  mavren::expected<std::shared_ptr<audio::AudioDevice>, audio::DeviceError> find_device(
      std::string_view id) override;

  struct Stream;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mavren::test
