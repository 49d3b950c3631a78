/*
 * Checks the device list's rules, the debouncer and the watcher thread against a scripted layer.
 * The list and debouncer tests run on one thread with fixed input. The watcher tests use a real
 * thread and real time, so they synchronise through the layer's enumeration count, through
 * Reports, or by releasing the handle, which joins the thread before the results are examined.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_device_layer.h"

namespace mavren::audio {
namespace {

using test::FakeDevice;

FakeDevice device(std::string id, std::string name, DeviceDirection direction) {
  FakeDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.direction = direction;
  return d;
}

AudioDeviceInfo input(std::string id, std::string name, bool is_default = false) {
  return {std::move(id), std::move(name), DeviceKind::input, is_default};
}
AudioDeviceInfo output(std::string id, std::string name, bool is_default = false) {
  return {std::move(id), std::move(name), DeviceKind::output, is_default};
}

// Inputs and outputs are added interleaved, so the expected order shows that the list is grouped
// by direction and keeps the layer's order within each group.
TEST(ListDevices, InputsThenOutputsWithDefaultsAndTheMonitorRule) {
  test::FakeDeviceLayer layer;
  // An output with "monitor" in its name has to stay, because the rule looks at inputs only.
  layer.add_device(device("spk", "Monitor Speakers", DeviceDirection::render));
  // As the default input this device is kept despite its name, and the capitals check that the
  // comparison ignores case.
  layer.add_device(device("mic", "Studio MONITOR Mic", DeviceDirection::capture));
  layer.add_device(device("spk.monitor", "Speakers Monitor", DeviceDirection::capture));
  layer.add_device(device("usb", "USB Mic", DeviceDirection::capture));
  layer.add_device(device("hdmi", "HDMI", DeviceDirection::render));
  FakeDevice no_id = device("x", "Readable name", DeviceDirection::capture);
  // A readable name does not save a device whose id cannot be read; the device "y" below covers
  // the opposite case.
  no_id.id_fails = true;
  layer.add_device(no_id);
  FakeDevice no_name = device("y", "", DeviceDirection::render);
  no_name.name_fails = true;
  layer.add_device(no_name);
  layer.set_default_input("mic");
  layer.set_default_output("hdmi");

  EXPECT_EQ(list_devices(layer), (std::vector<AudioDeviceInfo>{
                                     input("mic", "Studio MONITOR Mic", true),
                                     input("usb", "USB Mic"),
                                     output("spk", "Monitor Speakers"),
                                     output("hdmi", "HDMI", true),
                                 }));

  // The default mark follows the system's default; a monitor that is the default input is listed, and the
  // former default with "monitor" in its name no longer is.
  layer.set_default_input("spk.monitor");
  // Without a default output no output carries the mark, but "hdmi" itself stays in the list.
  layer.set_default_output(std::nullopt);
  EXPECT_EQ(list_devices(layer), (std::vector<AudioDeviceInfo>{
                                     input("spk.monitor", "Speakers Monitor", true),
                                     input("usb", "USB Mic"),
                                     output("spk", "Monitor Speakers"),
                                     output("hdmi", "HDMI"),
                                 }));
}

TEST(ListDevices, NothingToListIsAnEmptyListNotAnError) {
  test::FakeDeviceLayer layer;
  EXPECT_TRUE(list_devices(layer).empty());
  layer.add_device(device("mic", "Mic", DeviceDirection::capture));
  layer.set_default_input("mic");
  // The default device is still set, so the list is empty because enumeration fails and not
  // because the layer has no device.
  layer.set_enumeration_error("server gone");
  EXPECT_TRUE(list_devices(layer).empty());
}

TEST(DeviceListDebouncer, ReportsAChangeOnTheSecondPollThatSeesIt) {
  const std::vector<AudioDeviceInfo> a{input("a", "A")};
  const std::vector<AudioDeviceInfo> b{input("a", "A"), output("b", "B")};
  const std::vector<AudioDeviceInfo> c{input("a", "A", true)};  // only the default mark differs
  DeviceListDebouncer debouncer;
  // The first b is cancelled by the a after it, so b is reported only at the sixth poll, the
  // second of two in a row. c is reported at the eighth, and the ninth equals the reported list
  // and gives nothing.
  const std::vector<std::vector<AudioDeviceInfo>> polls{a, a, b, a, b, b, c, c, c};
  std::vector<std::optional<std::vector<AudioDeviceInfo>>> reported;
  for (const auto& list : polls) reported.push_back(debouncer.update(list));
  const std::vector<std::optional<std::vector<AudioDeviceInfo>>> expected{
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, b, std::nullopt, c, std::nullopt};
  EXPECT_EQ(reported, expected);
}

// Collects what a watcher reports.
struct Reports {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<AudioDeviceInfo>> lists;  // guarded by mutex

  // The callback captures this object, so it has to outlive the watcher. The tests declare it
  // before the handle, which is therefore destroyed, and its thread joined, first.
  DeviceWatchHandle::OnChange sink() {
    return [this](std::vector<AudioDeviceInfo> list) {
      std::lock_guard lock(mutex);
      lists.push_back(std::move(list));
      cv.notify_all();
    };
  }
  // The predicate is checked before waiting, so a report that came earlier is not missed. The
  // limit of ten seconds turns a missing report into a failed test instead of a hang.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return lists.size() >= n; });
  }
};

// The first list only sets the baseline. The speaker is added after it and must be seen by two
// further polls before the one report arrives.
TEST(DeviceWatch, ReportsAConfirmedChangeAndEndsWhenReleased) {
  auto layer = std::make_shared<test::FakeDeviceLayer>();
  layer->add_device(device("mic", "Mic", DeviceDirection::capture));
  Reports reports;
  auto handle = DeviceWatchHandle::spawn(layer, std::make_shared<FixedConsentStore>(),
                                         std::chrono::milliseconds(2), reports.sink());
  ASSERT_TRUE(handle.running());
  // Two polls (each lists twice) have run, so the first list is taken before the change.
  while (layer->enumerations() < 4) std::this_thread::yield();
  layer->add_device(device("spk", "Speaker", DeviceDirection::render));
  ASSERT_TRUE(reports.wait_for_count(1));
  handle.release();
  EXPECT_FALSE(handle.running());
  std::lock_guard lock(reports.mutex);
  // A confirmed list becomes the new baseline, so the polls that run until the release add no
  // second report.
  ASSERT_EQ(reports.lists.size(), 1u);
  EXPECT_EQ(reports.lists[0], (std::vector<AudioDeviceInfo>{input("mic", "Mic"), output("spk", "Speaker")}));
}

TEST(DeviceWatch, DoesNotListWhileTheMicrophoneIsDenied) {
  auto layer = std::make_shared<test::FakeDeviceLayer>();
  Reports reports;
  auto handle = DeviceWatchHandle::spawn(layer, std::make_shared<FixedConsentStore>("Deny"),
                                         std::chrono::milliseconds(1), reports.sink());
  // Sleeping 30 times for 2 ms gives a watcher with a 1 ms period ample time to poll, and the
  // added devices would give it changes to see.
  for (int i = 0; i < 30; ++i) {
    layer->add_device(device("d" + std::to_string(i), "D", DeviceDirection::render));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  handle.release();
  // An empty report list alone could also come from the debouncer. Zero enumerations show that
  // permission is checked before the layer is asked.
  EXPECT_EQ(layer->enumerations(), 0u);
  std::lock_guard lock(reports.mutex);
  EXPECT_TRUE(reports.lists.empty());
}

// The release may come before, during or after the first poll. In each case the closed channel has
// to end the loop without the hour's wait.
TEST(DeviceWatch, ReleaseDoesNotWaitForThePeriod) {
  auto layer = std::make_shared<test::FakeDeviceLayer>();
  Reports reports;
  auto handle = DeviceWatchHandle::spawn(layer, std::make_shared<FixedConsentStore>(), std::chrono::hours(1),
                                         reports.sink());
  handle.release();  // would block for an hour if the wait ignored the closed channel
  EXPECT_FALSE(handle.running());
}

}  // namespace
}  // namespace mavren::audio
