// The audio device layer: the platform's audio devices and their capture streams behind one interface. The
// capture sources and the device list use only this; the PulseAudio implementation lives in
// platform/pulse, a scripted one in tests/support/fake_device_layer.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mavren::audio {

// Sample formats a layer may report. Streams are built in one of them; the capture sources handle I16, I32,
// U16 and F32.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// The layer's short name of a format: "I16", "F32", "I24", ...
std::string_view sample_format_name(SampleFormat format);

// Bytes of one sample as a buffer carries it (I24 and U24 are packed in 3 bytes).
std::size_t sample_format_bytes(SampleFormat format);

// Capture devices (microphones, monitors) and render devices (speakers).
enum class DeviceDirection : std::uint8_t { capture, render };

// A failure of a layer operation; `message` is its display text.
struct DeviceError {
  std::string message;
};

// A stream configuration: what a device defaults to, or what a stream is built with.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

struct BufferSizeRange {
  std::uint32_t min_frames = 0;
  std::uint32_t max_frames = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// A range of configurations a device supports: fixed channels and format, a span of sample rates.
struct SupportedConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;  // absent when the layer does not know
  SampleFormat sample_format = SampleFormat::F32;

  // The configuration of this range at `sample_rate` (the caller keeps the rate inside the range).
  StreamConfig with_sample_rate(std::uint32_t sample_rate) const {
    return {channels, sample_rate, sample_format};
  }
  bool operator==(const SupportedConfigRange&) const = default;
};

// One buffer a running stream delivers: `sample_count` interleaved samples in `format`, starting at `data`.
// `data` need not be aligned for the sample type; it is valid only during the callback.
struct InputBuffer {
  const void* data = nullptr;
  std::size_t sample_count = 0;
  SampleFormat format = SampleFormat::F32;
};

enum class StreamErrorKind : std::uint8_t {
  device_not_available,  // the device went away
  buffer_xrun,           // buffer underrun or overrun: samples were lost, the stream goes on
  backend,               // anything else the platform reports
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::backend;
  std::string message;  // may be empty

  // The error's own message when it has one, else the layer's description of its kind.
  std::string display_text() const;
};

// Called on the layer's own (real-time) thread, once per buffer. Must not block.
using DataCallback = std::function<void(const InputBuffer&)>;
// Called on the layer's own thread, once per error of the stream.
using ErrorCallback = std::function<void(const StreamError&)>;

// A built capture stream. Starts paused; `play` starts delivery. Destroying it releases the stream: capture
// stops, and no callback runs once the destructor has returned (the callbacks are destroyed with it).
// Never destroy a stream from inside its own callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual mavren::expected<void, DeviceError> play() = 0;
};

// One device as the layer saw it when it was looked up or listed. Any thread.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;

  virtual DeviceDirection direction() const = 0;
  // The identifier in the text form that DeviceLayer::find_device accepts back.
  virtual mavren::expected<std::string, DeviceError> id() const = 0;
  virtual mavren::expected<std::string, DeviceError> name() const = 0;

  // The default configuration of a stream of `direction`; an error when the device lacks that direction.
  virtual mavren::expected<StreamConfig, DeviceError> default_config(DeviceDirection direction) const = 0;
  // The supported ranges of `direction`; empty when the device lacks that direction.
  virtual mavren::expected<std::vector<SupportedConfigRange>, DeviceError> supported_configs(
      DeviceDirection direction) const = 0;

  // Builds a capture stream with the given configuration and the device's default buffer size. On a render
  // device the stream captures what the device plays (loopback). The stream is paused until `play`.
  virtual mavren::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
      const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

// The platform's devices. Every call asks the platform afresh; any thread.
class DeviceLayer {
 public:
  virtual ~DeviceLayer() = default;

  // The system's default capture / render device, or null when there is none (or none can be reached).
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;

  // Every device of both directions, in the layer's order.
  virtual mavren::expected<std::vector<std::shared_ptr<AudioDevice>>, DeviceError> devices() = 0;

  // Parses an identifier and looks the device up; an error when the text is not an identifier or names no
  // device.
  virtual mavren::expected<std::shared_ptr<AudioDevice>, DeviceError> find_device(std::string_view id) = 0;
};

}  // namespace mavren::audio
