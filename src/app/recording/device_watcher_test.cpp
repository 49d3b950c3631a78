// The device watcher's event: on a scripted device list, and against a private PulseAudio daemon whose
// sinks come and go.
#include "app/recording/device_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/frame/in_process_app.h"
#include "common/text.h"
#include "platform/pulse/pulse_device_layer.h"
#include "tests/support/fake_device_layer.h"
#include "tests/support/pulse_daemon.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;

// Waits up to 20 s for `done`, checking every few milliseconds.
bool eventually(const std::function<bool()>& done) {
  // A steady clock keeps the limit unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the deadline, so a change during the last sleep still counts as
  // success.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sets just id and name; the other fields keep their defaults, with which the device is listed as
// an input.
test::FakeDevice device(std::string id, std::string name) {
  test::FakeDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

// Collects the payloads and also checks that the app emitted nothing but device events, none of
// them aimed at a single window.
std::vector<json::Value> device_events(const InProcessApp& app) {
  std::vector<json::Value> out;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, kDevicesChangedEvent);
    EXPECT_EQ(e.window, std::nullopt);  // to every page
    out.push_back(e.payload);
  }
  return out;
}

TEST(DeviceWatcher, ReportsAConfirmedChangeWithTheWholeListButNotTheListAtStartUp) {
  Runtime runtime{Runtime::Options{1, 1}};
  InProcessApp app(runtime);
  auto layer = std::make_shared<test::FakeDeviceLayer>();
  layer->add_device(device("mic-1", "Built-in Mic"));
  layer->set_default_input("mic-1");
  // A period of 2 ms instead of the client's 3000 lets many scans pass in a short test.
  auto handle = spawn_device_watcher(2ms, app, layer);
  ASSERT_TRUE(handle.running());

  // Several scans of an unchanged list: nothing to report.
  ASSERT_TRUE(eventually([&] { return layer->enumerations() >= 10; }));
  EXPECT_TRUE(device_events(app).empty());

  layer->add_device(device("usb", "USB Headset"));
  ASSERT_TRUE(eventually([&] { return !app.events().empty(); }));
  // The watcher is let go before its events are counted.
  handle.release();
  const auto expected = json::Value::parse(R"([
    {"id":"mic-1","name":"Built-in Mic","kind":"input","isDefault":true},
    {"id":"usb","name":"USB Headset","kind":"input","isDefault":false}])");
  // Exactly one event: the start-up list was not reported, and the new device was not reported
  // again by later scans.
  EXPECT_EQ(device_events(app), std::vector<json::Value>{expected});
  EXPECT_EQ(app.events().front().payload.dump(), expected.dump());  // member order too
}

// The sound server's device layer, counting its enumerations so that a test knows scans have happened.
class CountingLayer final : public audio::DeviceLayer {
 public:
  explicit CountingLayer(std::shared_ptr<audio::DeviceLayer> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<audio::AudioDevice> default_input_device() override { return inner_->default_input_device(); }
  std::shared_ptr<audio::AudioDevice> default_output_device() override { return inner_->default_output_device(); }
  mavren::expected<std::vector<std::shared_ptr<audio::AudioDevice>>, audio::DeviceError> devices() override {
    // Counted before the inner call, so an enumeration that fails is counted as well.
    ++enumerations_;
    return inner_->devices();
  }
  mavren::expected<std::shared_ptr<audio::AudioDevice>, audio::DeviceError> find_device(
      std::string_view id) override {
    return inner_->find_device(id);
  }
  int enumerations() const { return enumerations_; }

 private:
  std::shared_ptr<audio::DeviceLayer> inner_;
  // Raised on the watcher's thread and read on the test's, hence atomic.
  std::atomic<int> enumerations_{0};
};

TEST(DeviceWatcherSystem, ASinkLoadedAndUnloadedOnTheSoundServerIsReportedBothWays) {
  // A daemon of its own keeps the test independent of the machine's real sound devices.
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  Runtime runtime{Runtime::Options{1, 1}};
  InProcessApp app(runtime);
  auto layer = std::make_shared<CountingLayer>(
      std::make_shared<platform::pulse::PulseDeviceLayer>((*daemon)->server()));
  auto handle = spawn_device_watcher(50ms, app, layer);
  ASSERT_TRUE(eventually([&] { return layer->enumerations() >= 4; }));  // two scans: the starting point is set

  // Id, name and kind must all match. A null sink also brings a monitor source, which must not be
  // taken for the speaker.
  auto has_extra = [](const json::Value& list) {
    for (const auto& d : list) {
      if (d.at("id") == "extra" && d.at("name") == "Extra_Speaker" && d.at("kind") == "output") return true;
    }
    return false;
  };
  // The new sink has to appear in the list as an output. The command prints the index of the
  // loaded module, which is kept for unloading it.
  auto module = (*daemon)->pactl({"load-module", "module-null-sink", "sink_name=extra",
                                  "sink_properties=device.description=Extra_Speaker"});
  ASSERT_TRUE(module) << module.error();
  // Waiting for this event before unloading matters: a sink that went away before its second scan
  // would not be reported at all.
  ASSERT_TRUE(eventually([&] { return !app.events().empty(); }));
  EXPECT_TRUE(has_extra(app.events().back().payload));

  // The printed index ends in a newline, which is trimmed before it is passed back as an argument.
  ASSERT_TRUE((*daemon)->pactl({"unload-module", std::string(text::trim(*module))}));
  ASSERT_TRUE(eventually([&] { return app.events().size() >= 2; }));
  handle.release();
  const auto events = device_events(app);
  // One event for the sink's arrival and one for its removal; the last list must no longer contain
  // it.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_FALSE(has_extra(events.back()));
}

}  // namespace
}  // namespace mavren::app
