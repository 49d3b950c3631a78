#include "platform/pulse/pulse_device_layer.h"

#include <pulse/pulseaudio.h>

#include <utility>

#include "platform/pulse/pulse_context.h"

namespace mavren::platform::pulse {

using audio::DeviceDirection;
using audio::DeviceError;
using audio::SampleFormat;

namespace {

constexpr pa_usec_t kFragmentUsec = 20'000;  // the buffer size our streams ask for: 20 ms
constexpr char kNoAnswer[] = "the sound server does not answer";

// A microphone stream delivers every 20 ms, silence included. One that delivers nothing for 2 s has a server
// behind it that stopped answering (hung, or stopped by a signal) while the stream neither failed nor ended:
// it is reported as failed, so that the source is opened anew and its track filled for the time it lost.
constexpr pa_usec_t kStallUsec = 2'000'000;
constexpr pa_usec_t kStallCheckUsec = 250'000;
// A check that runs this much later than it was due means this client was held itself (stopped, starved):
// the server had no chance to deliver, so the wait starts again.
constexpr pa_usec_t kHeldUsec = 500'000;
constexpr char kStalledText[] = "麦克风已 2 秒没有送来音频数据,声音服务可能已停止响应";

mavren::unexpected<DeviceError> fail(std::string message) { return mavren::make_unexpected(DeviceError{std::move(message)}); }

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::I24: return PA_SAMPLE_S24NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return std::nullopt;
  }
}

// What the server told us of one source or sink.
struct DeviceInfo {
  DeviceDirection direction = DeviceDirection::capture;
  std::string name;
  std::string description;
  std::string monitor_source;  // sinks only
  bool is_monitor = false;     // a source that is the monitor of a sink: what plays, not a microphone
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
};

}  // namespace

// One context on its own threaded main loop. Owned by the layer and shared by the devices and streams made
// through it, so it outlives them.
class Connection {
 public:
  static std::shared_ptr<Connection> adopt(std::unique_ptr<LoopContext> base) {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->base_ = std::move(base);
    return c;
  }

  pa_threaded_mainloop* loop() const { return base_->loop(); }
  pa_context* context() const { return base_->context(); }
  // The caller holds the lock for these four.
  bool ready() const { return base_->ready(); }
  std::string error_text(std::string_view what) const { return base_->error_text(what); }
  bool wait(pa_operation* op) const { return base_->wait(op); }
  bool wait_until(const std::function<bool()>& done) const { return base_->wait_until(done); }
  // Any thread.
  bool stalled() const { return base_->stalled(); }

  // Queries; the caller holds the lock.
  std::optional<std::string> default_name(bool input) const {
    struct Query {
      bool input;
      std::optional<std::string> name;
    } q{input, std::nullopt};
    wait(pa_context_get_server_info(
        context(),
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          const char* name = q->input ? info->default_source_name : info->default_sink_name;
          if (name && *name) q->name = name;
        },
        &q));
    return q.name;
  }

  mavren::expected<std::vector<DeviceInfo>, DeviceError> list(DeviceDirection direction) const {
    Listing listing;
    wait(direction == DeviceDirection::capture
             ? pa_context_get_source_info_list(context(), &Listing::on_source, &listing)
             : pa_context_get_sink_info_list(context(), &Listing::on_sink, &listing));
    if (stalled()) return fail(kNoAnswer);
    if (!listing.done || listing.failed) return fail(error_text("cannot list the audio devices"));
    return std::move(listing.devices);
  }

  // A sink first: looking a sink's name up as a source would answer the sink's monitor.
  std::optional<DeviceInfo> by_name(const std::string& name) const {
    Listing listing;
    if (!wait(pa_context_get_sink_info_by_name(context(), name.c_str(), &Listing::on_sink, &listing))) {
      return std::nullopt;
    }
    if (listing.devices.empty()) {
      listing = {};
      wait(pa_context_get_source_info_by_name(context(), name.c_str(), &Listing::on_source, &listing));
    }
    if (listing.devices.empty()) return std::nullopt;
    return std::move(listing.devices.front());
  }

 private:
  struct Listing {
    std::vector<DeviceInfo> devices;
    bool done = false;
    bool failed = false;

    bool end(int eol) {
      if (eol < 0) failed = true;
      if (eol != 0) done = true;
      return eol != 0;
    }
    static void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
      auto* l = static_cast<Listing*>(data);
      if (l->end(eol)) return;
      l->devices.push_back({DeviceDirection::capture, info->name, info->description ? info->description : "", {},
                            info->monitor_of_sink != PA_INVALID_INDEX, info->sample_spec.channels,
                            info->sample_spec.rate});
    }
    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
      auto* l = static_cast<Listing*>(data);
      if (l->end(eol)) return;
      l->devices.push_back({DeviceDirection::render, info->name, info->description ? info->description : "",
                            info->monitor_source_name ? info->monitor_source_name : "", false,
                            info->sample_spec.channels, info->sample_spec.rate});
    }
  };

  Connection() = default;
  std::unique_ptr<LoopContext> base_;
};

namespace {

// A record stream. Its callbacks run on the main loop's thread with the loop's lock held, so taking the lock
// in the destructor is what makes "no callback after release" hold.
class PulseInputStream final : public audio::InputStream {
 public:
  // `watch_stalls`: the stream captures a microphone, which delivers all the time (a monitor delivers nothing
  // while its sink is suspended).
  PulseInputStream(std::shared_ptr<Connection> connection, SampleFormat format, audio::DataCallback on_data,
                   audio::ErrorCallback on_error, bool watch_stalls)
      : connection_(std::move(connection)),
        format_(format),
        sample_bytes_(audio::sample_format_bytes(format)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        watch_stalls_(watch_stalls) {}

  ~PulseInputStream() override {
    if (!stream_) return;
    LoopLock lock(connection_->loop());
    if (stall_check_) pa_threaded_mainloop_get_api(connection_->loop())->time_free(stall_check_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Creates and connects the stream, corked; the caller holds the lock.
  mavren::expected<void, DeviceError> connect(const std::string& source, const pa_sample_spec& sample_spec) {
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(connection_->context(), "Recording", &sample_spec, &map);
    if (!stream_) return fail(connection_->error_text("cannot create a capture stream"));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_spec));
    // DONT_MOVE: when the device goes, the stream fails (and the error callback tells) instead of moving
    // silently to another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return fail(connection_->error_text("cannot capture \"" + source + "\""));
    }
    pa_stream* stream = stream_;
    if (!connection_->wait_until([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; })) {
      return fail(kNoAnswer);
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(connection_->error_text("cannot capture \"" + source + "\""));
    live_ = true;
    return {};
  }

  mavren::expected<void, DeviceError> play() override {
    LoopLock lock(connection_->loop());
    if (!live_) return fail("the capture stream has ended");
    int ok = 0;
    if (!connection_->wait(pa_stream_cork(
        stream_, 0, [](pa_stream*, int success, void* result) { *static_cast<int*>(result) = success; }, &ok))) {
      return fail(kNoAnswer);
    }
    if (!ok) return fail(connection_->error_text("cannot start the capture stream"));
    if (watch_stalls_ && !stall_check_) {
      last_data_ = pa_rtclock_now();
      check_due_ = last_data_ + kStallCheckUsec;
      stall_check_ = pa_context_rttime_new(connection_->context(), check_due_, &PulseInputStream::on_stall_check, this);
    }
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    signal_loop(self->connection_->loop());
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (self->live_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      self->live_ = false;
      if (self->on_error_) {
        self->on_error_({audio::StreamErrorKind::device_not_available,
                         self->connection_->error_text("the capture stream ended")});
      }
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    if (self->stall_check_) self->last_data_ = pa_rtclock_now();
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) return;
      if (bytes) {
        if (self->on_data_) self->on_data_({bytes, n / self->sample_bytes_, self->format_});
      } else if (self->on_error_) {
        self->on_error_({audio::StreamErrorKind::buffer_xrun, {}});  // a hole: samples were lost
      }
      pa_stream_drop(s);
    }
  }

  static void on_overflow(pa_stream*, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    if (self->on_error_) self->on_error_({audio::StreamErrorKind::buffer_xrun, {}});
  }

  // Reports a stall once; the stream is then replaced by the source's supervisor.
  static void on_stall_check(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* data) {
    auto* self = static_cast<PulseInputStream*>(data);
    const pa_usec_t now = pa_rtclock_now();
    if (now > self->check_due_ + kHeldUsec) {
      self->last_data_ = now;
    } else if (self->live_ && now - self->last_data_ >= kStallUsec) {
      if (self->on_error_) self->on_error_({audio::StreamErrorKind::backend, kStalledText});
      return;
    }
    self->check_due_ = now + kStallCheckUsec;
    pa_context_rttime_restart(self->connection_->context(), event, self->check_due_);
  }

  const std::shared_ptr<Connection> connection_;
  const SampleFormat format_;
  const std::size_t sample_bytes_;
  const audio::DataCallback on_data_;
  const audio::ErrorCallback on_error_;
  const bool watch_stalls_;
  pa_stream* stream_ = nullptr;
  // Only touched under the loop's lock:
  bool live_ = false;                     // connected and not failed
  pa_time_event* stall_check_ = nullptr;  // from the first play on, for a microphone
  pa_usec_t check_due_ = 0;
  pa_usec_t last_data_ = 0;               // when the stream last delivered
};

class PulseDevice final : public audio::AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, DeviceInfo info)
      : connection_(std::move(connection)), info_(std::move(info)) {}

  DeviceDirection direction() const override { return info_.direction; }
  mavren::expected<std::string, DeviceError> id() const override { return info_.name; }
  mavren::expected<std::string, DeviceError> name() const override {
    return info_.description.empty() ? info_.name : info_.description;
  }

  // The server converts to whatever a client asks, so the device's own channels and rate in float samples
  // are the natural default; 24-bit devices lose nothing that way.
  mavren::expected<audio::StreamConfig, DeviceError> default_config(DeviceDirection direction) const override {
    if (direction != info_.direction) return fail(mismatch());
    return audio::StreamConfig{info_.channels, info_.rate, SampleFormat::F32};
  }

  mavren::expected<std::vector<audio::SupportedConfigRange>, DeviceError> supported_configs(
      DeviceDirection direction) const override {
    std::vector<audio::SupportedConfigRange> ranges;
    if (direction != info_.direction) return ranges;
    for (auto format : {SampleFormat::F32, SampleFormat::I32, SampleFormat::I16}) {
      ranges.push_back({info_.channels, 1, PA_RATE_MAX, std::nullopt, format});
    }
    return ranges;
  }

  mavren::expected<std::unique_ptr<audio::InputStream>, DeviceError> build_input_stream(
      const audio::StreamConfig& config, audio::DataCallback on_data, audio::ErrorCallback on_error) override {
    const auto format = pulse_format(config.sample_format);
    if (!format) {
      return fail("PulseAudio cannot deliver " + std::string(audio::sample_format_name(config.sample_format)) +
                  " samples");
    }
    const pa_sample_spec sample_spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec)) {
      return fail("PulseAudio cannot capture " + std::to_string(config.channels) + " channels at " +
                  std::to_string(config.sample_rate) + " Hz");
    }
    const std::string& source = info_.direction == DeviceDirection::capture ? info_.name : info_.monitor_source;
    // Declared before the lock, so a stream that fails to connect is released after the lock is let go.
    const bool microphone = info_.direction == DeviceDirection::capture && !info_.is_monitor;
    auto stream = std::make_unique<PulseInputStream>(connection_, config.sample_format, std::move(on_data),
                                                     std::move(on_error), microphone);
    {
      LoopLock lock(connection_->loop());
      if (!connection_->ready()) return fail("the connection to the sound server was lost");
      if (auto connected = stream->connect(source, sample_spec); !connected) return mavren::make_unexpected(connected.error());
    }
    return std::unique_ptr<audio::InputStream>(std::move(stream));
  }

 private:
  std::string mismatch() const {
    return "\"" + info_.name + "\" is not an " +
           (info_.direction == DeviceDirection::capture ? "output" : "input") + " device";
  }

  const std::shared_ptr<Connection> connection_;
  const DeviceInfo info_;
};

}  // namespace

PulseDeviceLayer::PulseDeviceLayer(std::optional<std::string> server) : server_(std::move(server)) {}

PulseDeviceLayer::~PulseDeviceLayer() = default;

mavren::expected<std::shared_ptr<Connection>, DeviceError> PulseDeviceLayer::connection() {
  std::lock_guard guard(mutex_);
  if (watch_.resting()) return fail(kNoAnswer);
  if (connection_ && connection_->stalled()) {
    // Streams still holding it keep it alive; new work gets a fresh one once the server answers again.
    connection_.reset();
    watch_.no_answer();
    return fail(kNoAnswer);
  }
  if (connection_) {
    LoopLock lock(connection_->loop());
    if (connection_->ready()) return connection_;
  }
  auto base = LoopContext::open(server_);
  if (!base) {
    if (base.error().no_answer) watch_.no_answer();
    return fail(std::move(base.error().text));
  }
  connection_ = Connection::adopt(std::move(*base));
  return connection_;
}

std::shared_ptr<audio::AudioDevice> PulseDeviceLayer::default_device(bool input) {
  auto c = connection();
  if (!c) return nullptr;
  std::optional<DeviceInfo> info;
  {
    LoopLock lock((*c)->loop());
    if (auto name = (*c)->default_name(input)) info = (*c)->by_name(*name);
  }
  if (!info || (input != (info->direction == DeviceDirection::capture))) return nullptr;
  // When the microphone goes, the server may make a monitor its default source; recording that as the
  // microphone would put the speaker's sound on the microphone's track. No microphone is the answer then.
  if (input && info->is_monitor) return nullptr;
  return std::make_shared<PulseDevice>(*c, std::move(*info));
}

std::shared_ptr<audio::AudioDevice> PulseDeviceLayer::default_input_device() { return default_device(true); }

std::shared_ptr<audio::AudioDevice> PulseDeviceLayer::default_output_device() { return default_device(false); }

mavren::expected<std::vector<std::shared_ptr<audio::AudioDevice>>, DeviceError> PulseDeviceLayer::devices() {
  auto c = connection();
  if (!c) return mavren::make_unexpected(c.error());
  std::vector<DeviceInfo> all;
  {
    LoopLock lock((*c)->loop());
    for (auto direction : {DeviceDirection::capture, DeviceDirection::render}) {
      auto listed = (*c)->list(direction);
      if (!listed) return mavren::make_unexpected(listed.error());
      all.insert(all.end(), std::make_move_iterator(listed->begin()), std::make_move_iterator(listed->end()));
    }
  }
  std::vector<std::shared_ptr<audio::AudioDevice>> out;
  for (auto& info : all) out.push_back(std::make_shared<PulseDevice>(*c, std::move(info)));
  return out;
}

mavren::expected<std::shared_ptr<audio::AudioDevice>, DeviceError> PulseDeviceLayer::find_device(
    std::string_view id) {
  if (id.empty()) return fail("not a device id");
  auto c = connection();
  if (!c) return mavren::make_unexpected(c.error());
  std::optional<DeviceInfo> info;
  {
    LoopLock lock((*c)->loop());
    info = (*c)->by_name(std::string(id));
  }
  if (!info) return fail("no such device: " + std::string(id));
  return std::make_shared<PulseDevice>(*c, std::move(*info));
}

}  // namespace mavren::platform::pulse
