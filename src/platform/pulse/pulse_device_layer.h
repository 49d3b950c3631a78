// The audio device layer on PulseAudio. Devices are the server's sources (capture; a sink's monitor is one
// of them) and sinks (render); their ids are the PulseAudio names, their names the descriptions. An input
// stream on a sink records that sink's monitor source (loopback). Buffer overruns the server reports are
// the layer's xruns. Works the same against PipeWire's pulse server.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/device_layer.h"
#include "platform/pulse/answer_watch.h"

namespace mavren::platform::pulse {

class Connection;

class PulseDeviceLayer final : public audio::DeviceLayer {
 public:
  // `server`: a server address such as "unix:/run/user/1000/pulse/native"; none means the client library's
  // default (PULSE_SERVER, then the user's runtime folder). Never starts a server. Connects on first use and
  // again after the connection is lost. Stream callbacks run on the connection's own thread. No call waits
  // for the server longer than kAnswerLimit: a server that does not answer fails the call as one that cannot
  // be reached, and calls in the next kAnswerLimit fail at once.
  explicit PulseDeviceLayer(std::optional<std::string> server = std::nullopt);
  ~PulseDeviceLayer() override;
  PulseDeviceLayer(const PulseDeviceLayer&) = delete;
  PulseDeviceLayer& operator=(const PulseDeviceLayer&) = delete;

  // Any thread, except a stream callback's. The default input is none when the server's default source is
  // the monitor of a sink.
  std::shared_ptr<audio::AudioDevice> default_input_device() override;
  std::shared_ptr<audio::AudioDevice> default_output_device() override;
  mavren::expected<std::vector<std::shared_ptr<audio::AudioDevice>>, audio::DeviceError> devices() override;
  mavren::expected<std::shared_ptr<audio::AudioDevice>, audio::DeviceError> find_device(
      std::string_view id) override;

 private:
  mavren::expected<std::shared_ptr<Connection>, audio::DeviceError> connection();
  std::shared_ptr<audio::AudioDevice> default_device(bool input);

  const std::optional<std::string> server_;
  std::mutex mutex_;                        // guards connection_
  std::shared_ptr<Connection> connection_;  // the live connection, or the last one
  AnswerWatch watch_;
};

}  // namespace mavren::platform::pulse
