// Capture sources: one audio device turned into a stream of 32-bit float samples in a SampleRing. The
// microphone captures an input device, the system sound captures what an output device plays (loopback).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/device_layer.h"
#include "audio/records.h"
#include "audio/sample_ring.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/thread.h"

namespace mavren::audio {

enum class CaptureMode : std::uint8_t { input = 0, loopback = 1 };

// The stop channel of an engine thread: closed once, by whoever ends the thread; the thread waits on it.
// Any thread.
class StopChannel {
 public:
  void close();
  // Blocks until the channel is closed.
  void wait();
  // Blocks up to `timeout`; answers whether the channel is closed.
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mutex_
};

// The stream as opened: the ring holds interleaved frames of `channels` samples at `sample_rate`.
struct CaptureFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool operator==(const CaptureFormat&) const = default;
};

// Where a running source sends its stream errors, as display texts (the supervisor's channel). Called on
// the device layer's thread; must not block. Sending after the receiver is gone must be harmless.
using SourceErrorSender = std::function<void(std::string)>;

// The engine's interface to a capture source. `start` and `stop` are called by one thread at a time.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  virtual SourceKind kind() const = 0;

  // Opens the device and starts writing samples into `ring`. Blocks until the capture thread answers (the
  // microphone waits up to 5 s for its first buffer). On failure `ring` and `errors` are released and the
  // source is stopped. A running source fails with InvalidState and keeps running.
  virtual mavren::expected<CaptureFormat, AudioError> start(SampleRing::Writer ring, SourceErrorSender errors) = 0;

  // Stops capture and releases the device; blocks until the capture thread has ended. Never fails; a
  // stopped source only logs and resets the buffer under/overrun count (when there was any).
  virtual void stop() = 0;

  // Whether the track writer pads this source's track with silence where frames are missing.
  virtual bool wants_gap_fill() const = 0;
};

// How the microphone's wait for its first buffer tells time. Tests give a manual clock and a sleep that
// moves it.
struct CaptureTiming {
  std::shared_ptr<const Clock> clock = system_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the real sleep
};

// The capture source of both kinds over the device layer.
class DeviceSource final : public CaptureSource {
 public:
  // Only remembers its arguments; touches no device. `device_id` is an id of the device list; none means the
  // system default of the mode's direction.
  DeviceSource(std::shared_ptr<DeviceLayer> layer, CaptureMode mode, std::optional<std::string> device_id,
               SourceKind kind, CaptureTiming timing = {});
  // The microphone (input mode, kind mic) and the system sound (loopback mode, kind system).
  static std::unique_ptr<DeviceSource> microphone(std::shared_ptr<DeviceLayer> layer,
                                                  std::optional<std::string> device_id, CaptureTiming timing = {});
  static std::unique_ptr<DeviceSource> system_sound(std::shared_ptr<DeviceLayer> layer,
                                                    std::optional<std::string> device_id,
                                                    CaptureTiming timing = {});

  // Tells a running capture thread to release its stream and waits for it (without the xrun report).
  ~DeviceSource() override;
  DeviceSource(const DeviceSource&) = delete;
  DeviceSource& operator=(const DeviceSource&) = delete;

  SourceKind kind() const override { return kind_; }
  mavren::expected<CaptureFormat, AudioError> start(SampleRing::Writer ring, SourceErrorSender errors) override;
  void stop() override;
  bool wants_gap_fill() const override { return true; }

  CaptureMode capture_mode() const { return mode_; }
  const std::optional<std::string>& device_id() const { return device_id_; }

 private:
  const std::shared_ptr<DeviceLayer> layer_;
  const CaptureMode mode_;
  const std::optional<std::string> device_id_;
  const SourceKind kind_;
  const CaptureTiming timing_;
  const std::shared_ptr<std::atomic<std::uint64_t>> xrun_count_;
  std::shared_ptr<StopChannel> stop_;  // present while a capture thread runs
  NamedThread thread_;                // joinable from a successful start to the next stop
};

}  // namespace mavren::audio
