#include "tests/support/fake_device_layer.h"

#include <algorithm>

#include "common/thread.h"

namespace mavren::test {

using audio::DeviceDirection;
using audio::DeviceError;

struct FakeDeviceLayer::Stream {
  // The mutex isn't recursive, so a callback must not destroy its own stream or ask the layer for
  // its stream list: both would lock this mutex again on the same thread.
  std::mutex mutex;  // guards everything below; held while a callback runs, so release waits for it
  FakeStreamInfo info;
  audio::DataCallback on_data;
  audio::ErrorCallback on_error;
  // Empty when no first buffer is scripted, and again once that buffer has been handed over.
  std::optional<std::chrono::milliseconds> first_buffer_delay;
  std::vector<float> first_buffer;
  std::chrono::steady_clock::time_point played_at;

  // Runs `f` with the stream locked when it is playing and not released.
  template <class F>
  bool with_live(F&& f) {
    // The check and the call share one lock, so a stream can't be released between them and `f`
    // never meets the callbacks that release has cleared.
    std::lock_guard lock(mutex);
    if (!info.playing || info.released) return false;
    f();
    return true;
  }
};

struct FakeDeviceLayer::State {
  explicit State(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<const Clock> clock;
  mutable std::mutex mutex;  // guards the fields below (not the streams' own fields)
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::optional<std::string> enumeration_error;
  std::size_t enumerations = 0;
  std::vector<std::shared_ptr<Stream>> streams;

  // Searches from the back, so a reopened device yields its latest stream. A stream that is built
  // but not yet playing counts as live here and hides an older playing one, in which case delivery
  // returns false.
  std::shared_ptr<Stream> newest_live(const std::string& device_id) {
    std::lock_guard lock(mutex);
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      std::lock_guard stream_lock((*it)->mutex);
      if ((*it)->info.device_id == device_id && !(*it)->info.released) return *it;
    }
    return nullptr;
  }
};

namespace {

// The caller holds the stream's lock. Clearing the delay first makes this a one-time delivery,
// even if play is called again or more time passes. The samples go out as F32 whatever format the
// stream was configured with.
void deliver_first(FakeDeviceLayer::Stream& s) {
  s.first_buffer_delay.reset();
  s.on_data({s.first_buffer.data(), s.first_buffer.size(), audio::SampleFormat::F32});
}

class FakeInputStream final : public audio::InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeDeviceLayer::State> state, std::shared_ptr<FakeDeviceLayer::Stream> s,
                  std::optional<std::string> play_error)
      : state_(std::move(state)), stream_(std::move(s)), play_error_(std::move(play_error)) {}

  ~FakeInputStream() override {
    // Waits for a running callback to finish; after this none can start. Clearing the callbacks
    // also frees what they captured, though the stream's record stays in the state's list.
    std::lock_guard lock(stream_->mutex);
    stream_->info.released = true;
    stream_->on_data = nullptr;
    stream_->on_error = nullptr;
  }

  mavren::expected<void, DeviceError> play() override {
    // A scripted failure leaves the stream not playing, so later deliveries to it are refused.
    if (play_error_) return mavren::make_unexpected(DeviceError{*play_error_});
    std::lock_guard lock(stream_->mutex);
    stream_->info.playing = true;
    stream_->played_at = state_->clock->monotonic();
    // A delay of zero delivers inside play itself, before it returns; a longer one waits for
    // deliver_due.
    if (stream_->first_buffer_delay && stream_->first_buffer_delay->count() == 0) deliver_first(*stream_);
    return {};
  }

 private:
  std::shared_ptr<FakeDeviceLayer::State> state_;
  std::shared_ptr<FakeDeviceLayer::Stream> stream_;
  std::optional<std::string> play_error_;
};

class FakeAudioDevice final : public audio::AudioDevice {
 public:
  FakeAudioDevice(std::shared_ptr<FakeDeviceLayer::State> state, FakeDevice device)
      : state_(std::move(state)), spec_(std::move(device)) {}

  DeviceDirection direction() const override { return spec_.direction; }

  mavren::expected<std::string, DeviceError> id() const override {
    if (spec_.id_fails) return mavren::make_unexpected(DeviceError{"device id unreadable"});
    return spec_.id;
  }
  mavren::expected<std::string, DeviceError> name() const override {
    if (spec_.name_fails) return mavren::make_unexpected(DeviceError{"device name unreadable"});
    return spec_.name;
  }

  mavren::expected<audio::StreamConfig, DeviceError> default_config(DeviceDirection direction) const override {
    if (direction != spec_.direction) {
      return mavren::make_unexpected(DeviceError{"the device has no stream of this direction"});
    }
    return spec_.default_config;
  }

  mavren::expected<std::vector<audio::SupportedConfigRange>, DeviceError> supported_configs(
      DeviceDirection direction) const override {
    // The wrong direction gives an empty list here, whereas default_config reports an error for
    // it.
    if (direction != spec_.direction) return std::vector<audio::SupportedConfigRange>{};
    return spec_.supported;
  }

  mavren::expected<std::unique_ptr<audio::InputStream>, DeviceError> build_input_stream(
      const audio::StreamConfig& config, audio::DataCallback on_data, audio::ErrorCallback on_error) override {
    // A scripted build failure returns before anything is registered, so it leaves no trace in the
    // stream list.
    if (spec_.build_error) return mavren::make_unexpected(DeviceError{*spec_.build_error});
    auto s = std::make_shared<FakeDeviceLayer::Stream>();
    // The stream starts neither playing nor released, and records the name of the thread that
    // built it.
    s->info = {spec_.id, config, false, false, current_thread_name()};
    s->on_data = std::move(on_data);
    s->on_error = std::move(on_error);
    s->first_buffer_delay = spec_.first_buffer_delay;
    s->first_buffer = spec_.first_buffer;
    {
      std::lock_guard lock(state_->mutex);
      state_->streams.push_back(s);
    }
    return std::make_unique<FakeInputStream>(state_, std::move(s), spec_.play_error);
  }

 private:
  std::shared_ptr<FakeDeviceLayer::State> state_;
  FakeDevice spec_;
};

}  // namespace

FakeDeviceLayer::FakeDeviceLayer(std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))) {}

FakeDeviceLayer::~FakeDeviceLayer() = default;

void FakeDeviceLayer::add_device(FakeDevice device) {
  std::lock_guard lock(state_->mutex);
  state_->devices.push_back(std::move(device));
}

// Affects later lookups only: device objects already handed out keep their copy, open streams go
// on, and a default naming this id stays set but then resolves to null.
void FakeDeviceLayer::remove_device(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->devices, [&](const FakeDevice& d) { return d.id == id; });
}

void FakeDeviceLayer::set_default_input(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  state_->default_input = std::move(id);
}

void FakeDeviceLayer::set_default_output(std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  state_->default_output = std::move(id);
}

void FakeDeviceLayer::set_enumeration_error(std::optional<std::string> message) {
  std::lock_guard lock(state_->mutex);
  state_->enumeration_error = std::move(message);
}

// Returns copies in the order the streams were built, released ones included.
std::vector<FakeStreamInfo> FakeDeviceLayer::streams() const {
  std::lock_guard lock(state_->mutex);
  std::vector<FakeStreamInfo> out;
  for (const auto& s : state_->streams) {
    std::lock_guard stream_lock(s->mutex);
    out.push_back(s->info);
  }
  return out;
}

std::size_t FakeDeviceLayer::live_streams() const {
  std::size_t n = 0;
  for (const auto& info : streams()) n += info.released ? 0 : 1;
  return n;
}

std::size_t FakeDeviceLayer::enumerations() const {
  std::lock_guard lock(state_->mutex);
  return state_->enumerations;
}

// False when the device has no unreleased stream or its newest one isn't playing. The lookup drops
// its locks before with_live takes the stream's again, hence the second check for release there.
bool FakeDeviceLayer::deliver_raw(const std::string& device_id, const void* data, std::size_t sample_count) {
  auto s = state_->newest_live(device_id);
  return s && s->with_live([&] { s->on_data({data, sample_count, s->info.config.sample_format}); });
}

bool FakeDeviceLayer::raise_error(const std::string& device_id, audio::StreamError error) {
  auto s = state_->newest_live(device_id);
  return s && s->with_live([&] { s->on_error(error); });
}

void FakeDeviceLayer::deliver_due() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(state_->mutex);
    // The list is copied so that the state's lock is free while callbacks run; the shared pointers
    // keep each stream alive meanwhile.
    all = state_->streams;
  }
  const auto now = state_->clock->monotonic();
  for (const auto& s : all) {
    s->with_live([&] {
      // With a delay of 300 ms and play at 1000 ms, a call at 1299 ms delivers nothing and one at
      // 1300 ms delivers the buffer.
      if (s->first_buffer_delay && now - s->played_at >= *s->first_buffer_delay) deliver_first(*s);
    });
  }
}

std::shared_ptr<audio::AudioDevice> FakeDeviceLayer::default_input_device() {
  std::optional<std::string> id;
  {
    // The lock covers only the copy of the id, because find_device takes the same non-recursive
    // mutex.
    std::lock_guard lock(state_->mutex);
    id = state_->default_input;
  }
  if (!id) return nullptr;
  auto device = find_device(*id);
  return device ? *device : nullptr;
}

std::shared_ptr<audio::AudioDevice> FakeDeviceLayer::default_output_device() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->default_output;
  }
  if (!id) return nullptr;
  auto device = find_device(*id);
  return device ? *device : nullptr;
}

mavren::expected<std::vector<std::shared_ptr<audio::AudioDevice>>, DeviceError> FakeDeviceLayer::devices() {
  std::lock_guard lock(state_->mutex);
  // Counted before the scripted error is checked, so failed enumerations count too.
  ++state_->enumerations;
  if (state_->enumeration_error) return mavren::make_unexpected(DeviceError{*state_->enumeration_error});
  std::vector<std::shared_ptr<audio::AudioDevice>> out;
  for (const auto& d : state_->devices) out.push_back(std::make_shared<FakeAudioDevice>(state_, d));
  return out;
}

// Neither counts as an enumeration nor heeds the scripted enumeration error.
mavren::expected<std::shared_ptr<audio::AudioDevice>, DeviceError> FakeDeviceLayer::find_device(
    std::string_view id) {
  if (id.empty()) return mavren::make_unexpected(DeviceError{"not a device id"});
  std::lock_guard lock(state_->mutex);
  for (const auto& d : state_->devices) {
    // A device whose id can't be read can't be found by it either. With duplicate ids, the one
    // added first wins.
    if (!d.id_fails && d.id == id) return std::make_shared<FakeAudioDevice>(state_, d);
  }
  return mavren::make_unexpected(DeviceError{"no such device: " + std::string(id)});
}

}  // namespace mavren::test
