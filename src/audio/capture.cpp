/*
 * Captures a device's sound as float samples in a ring. DeviceSource::start launches a thread that
 * opens the device, chooses a format, plays the stream and answers through a promise, on which
 * start blocks. From then on the thread only waits on its StopChannel, while the stream's data
 * callback converts each buffer and pushes it to the ring. stop closes the channel and joins, and
 * the thread releases the stream itself before it ends. The callbacks share an xrun counter with
 * the source, which reports and resets it at stop; other stream errors go to the caller's sender.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace mavren::audio {

namespace {

constexpr std::chrono::seconds kFirstDataWait{5};
constexpr std::chrono::milliseconds kFirstDataPoll{20};
constexpr std::uint32_t kPreferredRate = 48000;
constexpr std::size_t kAssumedBufferFrames = 4096;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = mavren::logger("mavren_audio::source");
  return logger;
}

// Keep this list in step with the switch in CaptureSink::on_data, which drops buffers of other
// formats without an error.
bool is_handled(SampleFormat format) {
  return format == SampleFormat::I16 || format == SampleFormat::I32 || format == SampleFormat::U16 ||
         format == SampleFormat::F32;
}

// Reads `count` samples of type T from possibly unaligned memory and writes f(sample) to `out`.
template <class T, class F>
void convert(const void* data, std::size_t count, float* out, F f) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
    out[i] = f(value);
  }
}

// State of the data callback; lives as long as the stream's callbacks.
struct CaptureSink {
  std::unique_ptr<float[]> scratch;
  std::size_t scratch_capacity = 0;
  // Shared with the capture thread, which polls it after the sink itself has gone into the data
  // callback.
  std::shared_ptr<std::atomic<bool>> data_seen = std::make_shared<std::atomic<bool>>(false);
  SampleRing::Writer ring;

  // Old contents are lost and the new memory is uninitialised, which is fine because on_data
  // writes all n samples before it pushes them.
  void reserve(std::size_t samples) {
    scratch = std::make_unique_for_overwrite<float[]>(samples);
    scratch_capacity = samples;
  }

  void on_data(const InputBuffer& buffer) {
    // Relaxed order is enough: the waiting thread reads only the flag and no other data through
    // it.
    data_seen->store(true, std::memory_order_relaxed);
    const std::size_t n = buffer.sample_count;
    if (n > scratch_capacity) reserve(n);  // only when a buffer outgrows what the device announced
    float* out = scratch.get();
    switch (buffer.format) {
      case SampleFormat::F32:
        std::memcpy(out, buffer.data, n * sizeof(float));
        break;
      case SampleFormat::I16:
        // Dividing by 2^15 maps -32768 to -1.0 and 16384 to 0.5; 32767 stays just below 1.0.
        convert<std::int16_t>(buffer.data, n, out, [](std::int16_t v) { return v * 0x1p-15f; });
        break;
      case SampleFormat::U16:
        // Flipping the top bit moves the unsigned midpoint to zero: 32768 becomes 0, 0 becomes
        // -32768 and so -1.0, and 65535 becomes 32767.
        convert<std::uint16_t>(buffer.data, n, out,
                               [](std::uint16_t v) { return static_cast<std::int16_t>(v ^ 0x8000u) * 0x1p-15f; });
        break;
      case SampleFormat::I32:
        // A float holds 24 significant bits, so the cast rounds large values: 2147483647 becomes
        // 2^31 and gives exactly 1.0.
        convert<std::int32_t>(buffer.data, n, out, [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
        break;
      default:
        return;  // streams are built only in the formats above
    }
    ring.push({out, n});
  }
};

struct OpenStream {
  std::unique_ptr<InputStream> stream;
  CaptureFormat format;
  std::shared_ptr<std::atomic<bool>> data_seen;
};

// Finds the device, chooses its configuration, builds and plays a stream that writes into `ring`.
mavren::expected<OpenStream, AudioError> open_capture_stream(DeviceLayer& layer, CaptureMode mode,
                                                             const std::optional<std::string>& device_id,
                                                             SampleRing::Writer ring, SourceErrorSender errors,
                                                             std::shared_ptr<std::atomic<std::uint64_t>> xruns) {
  // 1. Device. The id is not checked for direction: a wrong one fails at the configuration.
  std::shared_ptr<AudioDevice> device;
  if (device_id) {
    auto found = layer.find_device(*device_id);
    if (!found) return mavren::make_unexpected(AudioError::no_device(*device_id));
    device = std::move(*found);
  } else if (mode == CaptureMode::input) {
    device = layer.default_input_device();
    if (!device) return mavren::make_unexpected(AudioError::no_device("默认麦克风"));
  } else {
    device = layer.default_output_device();
    if (!device) return mavren::make_unexpected(AudioError::no_device("默认输出设备"));
  }
  // Loopback records what an output device plays, so its formats are asked for on the render side.
  const DeviceDirection direction = mode == CaptureMode::input ? DeviceDirection::capture : DeviceDirection::render;

  // 2. Configuration: the default, else the best supported range.
  StreamConfig config;
  if (auto def = device->default_config(direction)) {
    config = *def;
  } else {
    log()->warn("取默认流配置失败({}),改从支持列表里挑选", def.error().message);
    auto ranges = device->supported_configs(direction);
    if (!ranges) return mavren::make_unexpected(AudioError::device(ranges.error().message));
    const SupportedConfigRange* best = nullptr;
    int best_score = 0;
    for (const auto& range : *ranges) {
      if (!is_handled(range.sample_format)) continue;
      // F32 stereo scores 4, other F32 layouts 3, integer stereo 2 and the rest 1, so mono F32
      // beats stereo I16. The strict comparison below keeps the first range among equals.
      const int score = (range.sample_format == SampleFormat::F32 ? 3 : 1) + (range.channels == 2 ? 1 : 0);
      if (score > best_score) {
        best = &range;
        best_score = score;
      }
    }
    if (!best) return mavren::make_unexpected(AudioError::device("没有可用的流配置:" + def.error().message));
    // The preferred rate is clamped to the range: 8000 to 44100 gives 44100, 96000 to 192000 gives
    // 96000, and 44100 to 96000 gives 48000.
    const std::uint32_t rate = kPreferredRate < best->min_sample_rate   ? best->min_sample_rate
                               : kPreferredRate > best->max_sample_rate ? best->max_sample_rate
                                                                        : kPreferredRate;
    config = best->with_sample_rate(rate);
  }

  // 3. Scratch room for the largest buffer the device says it can deliver.
  std::size_t frames = 0;
  // A failed query is no error here; frames stays 0 and the assumed size below takes over.
  if (auto ranges = device->supported_configs(direction)) {
    for (const auto& range : *ranges) {
      if (range.channels == config.channels && range.sample_format == config.sample_format && range.buffer_size) {
        frames = std::max<std::size_t>(frames, range.buffer_size->max_frames);
      }
    }
  }
  // An implausible size is replaced, not clamped: 65536 is kept, but 65537 becomes 4096.
  if (frames < 1 || frames > 65536) frames = kAssumedBufferFrames;

  // 4. Build.
  if (!is_handled(config.sample_format)) {
    // Only a default configuration can end here, since the choice from the supported list skips
    // unhandled formats.
    return mavren::make_unexpected(
        AudioError::device("不支持的采样格式:" + std::string(sample_format_name(config.sample_format))));
  }
  auto sink = std::make_shared<CaptureSink>();
  // 4096 frames of 2 channels need just the minimum of 8192 samples; 6 channels need 24576. A
  // channel count of 0 is taken as 1.
  sink->reserve(std::max<std::size_t>(8192, frames * std::max<std::size_t>(config.channels, 1)));
  sink->ring = std::move(ring);
  auto data_seen = sink->data_seen;
  auto built = device->build_input_stream(
      config, [sink](const InputBuffer& buffer) { sink->on_data(buffer); },
      [errors = std::move(errors), xruns](const StreamError& error) {
        // Xruns are only counted, so they never reach the sender as stream errors.
        if (error.kind == StreamErrorKind::buffer_xrun) {
          xruns->fetch_add(1, std::memory_order_relaxed);
        } else if (errors) {
          errors(error.display_text());
        }
      });
  // From here the data callback alone keeps the sink alive, so the ring's writer is released
  // together with the stream's callbacks.
  sink.reset();
  if (!built) return mavren::make_unexpected(AudioError::device(built.error().message));

  // 5. Play.
  if (auto played = (*built)->play(); !played) {
    return mavren::make_unexpected(AudioError::device(played.error().message));
  }
  return OpenStream{std::move(*built), {config.sample_rate, config.channels}, std::move(data_seen)};
}

}  // namespace

// The flag is set under the mutex so that a waiter cannot test it, miss the notification and then
// sleep for good. Closing again changes nothing.
void StopChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

void StopChannel::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_; });
}

// The result is the flag's value at the end of the wait, so false means the timeout passed with
// the channel still open.
bool StopChannel::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

DeviceSource::DeviceSource(std::shared_ptr<DeviceLayer> layer, CaptureMode mode,
                           std::optional<std::string> device_id, SourceKind kind, CaptureTiming timing)
    : layer_(std::move(layer)),
      mode_(mode),
      device_id_(std::move(device_id)),
      kind_(kind),
      timing_(std::move(timing)),
      xrun_count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::unique_ptr<DeviceSource> DeviceSource::microphone(std::shared_ptr<DeviceLayer> layer,
                                                       std::optional<std::string> device_id, CaptureTiming timing) {
  return std::make_unique<DeviceSource>(std::move(layer), CaptureMode::input, std::move(device_id), SourceKind::mic,
                                        std::move(timing));
}

std::unique_ptr<DeviceSource> DeviceSource::system_sound(std::shared_ptr<DeviceLayer> layer,
                                                         std::optional<std::string> device_id,
                                                         CaptureTiming timing) {
  return std::make_unique<DeviceSource>(std::move(layer), CaptureMode::loopback, std::move(device_id),
                                        SourceKind::system, std::move(timing));
}

DeviceSource::~DeviceSource() {
  // Closing the stop channel makes the capture thread release its stream; waiting for it keeps the device
  // layer's callbacks from outliving the source.
  if (stop_) stop_->close();
  // This is reached even when no thread was ever started, so NamedThread::join must accept that;
  // stop relies on the same.
  thread_.join();
}

mavren::expected<CaptureFormat, AudioError> DeviceSource::start(SampleRing::Writer ring, SourceErrorSender errors) {
  if (thread_.joinable()) return mavren::make_unexpected(AudioError::invalid_state("来源已在运行"));

  std::promise<mavren::expected<CaptureFormat, AudioError>> result;
  auto answer = result.get_future();
  auto stop = std::make_shared<StopChannel>();
  const bool wait_for_data = mode_ == CaptureMode::input;

  // The closure holds copies and shared pointers but not `this`, so the thread never touches the
  // source's members. std::promise is move-only, and the shared_ptr around it keeps the closure
  // copyable.
  auto body = [layer = layer_, mode = mode_, device_id = device_id_, timing = timing_, xruns = xrun_count_, stop,
               wait_for_data, result = std::make_shared<decltype(result)>(std::move(result)),
               ring = std::make_shared<SampleRing::Writer>(std::move(ring)),
               errors = std::move(errors)]() mutable {
    auto opened = open_capture_stream(*layer, mode, device_id, std::move(*ring), std::move(errors), xruns);
    if (!opened) {
      result->set_value(mavren::make_unexpected(std::move(opened.error())));
      return;
    }
    if (wait_for_data) {
      const auto deadline = timing.clock->monotonic() + kFirstDataWait;
      // The flag is read before the deadline, so data that arrives during the last sleep still
      // counts. Polling every 20 ms for 5 s makes about 250 rounds.
      while (!opened->data_seen->load(std::memory_order_relaxed)) {
        if (timing.clock->monotonic() >= deadline) {
          // The stream goes before the answer, so the device is already released when start
          // returns the failure.
          opened->stream.reset();
          result->set_value(mavren::make_unexpected(AudioError::no_data()));
          return;
        }
        if (timing.sleep) {
          timing.sleep(kFirstDataPoll);
        } else {
          std::this_thread::sleep_for(kFirstDataPoll);
        }
      }
    }
    result->set_value(opened->format);
    result.reset();
    stop->wait();
    opened->stream.reset();
  };

  try {
    // If the thread cannot be created, the ring writer and the error sender are released with the
    // closure that holds them.
    thread_ = NamedThread("audio-" + std::string(to_string(kind_)), std::move(body));
  } catch (const std::system_error& e) {
    return mavren::make_unexpected(AudioError::device(e.code().message()));
  }

  std::optional<mavren::expected<CaptureFormat, AudioError>> outcome;
  try {
    // A promise destroyed without an answer makes get throw future_error, so start does not wait
    // forever on a thread that died.
    outcome = answer.get();
  } catch (const std::future_error&) {
    // The thread ended without answering.
    thread_.join();
    return mavren::make_unexpected(AudioError::device("采集线程意外退出"));
  }
  if (*outcome) {
    // stop_ is kept only on success. On failure the thread returns right after answering, so the
    // join below needs no close, and it leaves the source ready for another start.
    stop_ = std::move(stop);
  } else {
    thread_.join();
  }
  return *outcome;
}

void DeviceSource::stop() {
  // Moving stop_ out leaves the member empty, so a second stop closes nothing.
  if (auto stop = std::move(stop_)) stop->close();
  thread_.join();
  // Reading after the join means the stream is already released and the count is final. The
  // exchange also zeroes it: 3 xruns are logged once, and the next run starts from 0.
  if (const auto xruns = xrun_count_->exchange(0); xruns > 0) {
    log()->info("{} 来源期间出现 {} 次 xrun(数据不连续 / 过载),未中断录音", to_string(kind_), xruns);
  }
}

}  // namespace mavren::audio
