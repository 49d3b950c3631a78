/*
 * Runs the consent-store rule on a registry scripted in two maps, then hands the result to a
 * detector over fake sources to show that a path from the store is matched to a catalog
 * application. The helpers build stamps as little-endian bytes. An application is entered both in
 * its parent's name list and in the value map, because the walk starts from the listed names.
 */
#include "meeting/consent_store.h"

#include <gtest/gtest.h>

#include <map>

#include "meeting/fake_platform.h"
#include "meeting/scan.h"

namespace mavren::meeting {
namespace {

// Byte i takes the bits from 8 * i on, so 0x0102 becomes 02 01 and six zero bytes.
std::string qword(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// The low bytes come first, so the first four hold the whole 32-bit value.
std::string dword(std::uint32_t v) { return qword(v).substr(0, 4); }

// Keys by full path; a key absent from `keys` cannot be opened.
class FakeRegistry final : public RegistryView {
 public:
  std::map<std::string, std::vector<std::string>> keys;
  // Looked up apart from `keys`: a value is found by its key path and name even if `keys` has no
  // entry for that path.
  std::map<std::pair<std::string, std::string>, RegistryValue> values;

  std::optional<std::vector<std::string>> subkeys(std::string_view key) override {
    const auto it = keys.find(std::string(key));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  std::optional<RegistryValue> value(std::string_view key, std::string_view name) override {
    const auto it = values.find({std::string(key), std::string(name)});
    if (it == values.end()) return std::nullopt;
    return it->second;
  }

  void app(const std::string& key, const std::string& name, std::optional<RegistryValue> start,
           std::optional<RegistryValue> stop) {
    // The first application added under a key also creates the key, which makes it one that can be
    // opened.
    keys[key].push_back(name);
    if (start) values[{key + "\\" + name, "LastUsedTimeStart"}] = *start;
    if (stop) values[{key + "\\" + name, "LastUsedTimeStop"}] = *stop;
  }
};

const std::string kBase(kConsentStoreKey);
const std::string kNonPackaged = kBase + "\\NonPackaged";
RegistryValue q(std::uint64_t v) { return {RegistryValue::Type::qword, qword(v)}; }

TEST(ConsentStore, WhoUsesTheMicrophone) {
  FakeRegistry r;
  r.app(kBase, "started_never_stopped", q(100), q(0));
  r.app(kBase, "equal", q(100), q(100));
  r.app(kBase, "stopped_later", q(100), q(200));
  r.app(kBase, "no_stop", q(100), std::nullopt);
  r.app(kBase, "dword_stamps", RegistryValue{RegistryValue::Type::dword, dword(7)}, q(6));
  // The size has to fit the type: these eight bytes would read as 7 under a qword, but are refused
  // under a dword.
  r.app(kBase, "dword_of_8_bytes", RegistryValue{RegistryValue::Type::dword, qword(7)}, q(6));
  r.app(kBase, "string_stamp", RegistryValue{RegistryValue::Type::other, qword(7)}, q(6));
  // As a signed number this start would be negative and so earlier than 1; the entry is reported
  // only if stamps compare unsigned.
  r.app(kBase, "above_2_63", q(0x8000000000000001ull), q(1));
  r.app(kBase, "nonpackaged", q(2), q(1));  // only the exact name is skipped
  r.keys[kBase].push_back("NonPackaged");
  // With 9 later than 0, the name would appear in the result if the first pass did not skip it.
  r.values[{kBase + "\\NonPackaged", "LastUsedTimeStart"}] = q(9);  // never read as an application
  r.values[{kBase + "\\NonPackaged", "LastUsedTimeStop"}] = q(0);
  r.app(kNonPackaged, "C:#Program Files#Zoom#bin#Zoom.exe", q(5), q(0));
  r.app(kNonPackaged, "C:#old.exe", q(5), q(6));

  const MicrophoneUse use = read_microphone_consent_store(r);
  // The names come in the order of the walk: the base key's first, then the desktop program with
  // each # turned into a backslash.
  EXPECT_EQ(use.names, (std::vector<std::string>{"started_never_stopped", "dword_stamps", "above_2_63", "nonpackaged",
                                                 "C:\\Program Files\\Zoom\\bin\\Zoom.exe"}));
  EXPECT_TRUE(use.in_use);

  // Fed to a scan, the desktop program's path puts Zoom on the microphone.
  auto system = std::make_shared<FakeSystem>();
  system->microphone = use;
  MeetingDetector detector(load_builtin_catalog(), std::make_unique<FakeProcessSource>(system),
                           std::make_unique<FakeAudioAppsSource>(system), &ProcessNames::windows);
  EXPECT_EQ(pick_meeting_candidate(detector.scan_meeting_candidates()),
            (MeetingDetection{"zoom", "Zoom", Confidence::high}));
}

TEST(ConsentStore, UnreadableKeysContributeNothing) {
  FakeRegistry r;
  EXPECT_EQ(read_microphone_consent_store(r), MicrophoneUse{});
  // Creates only the NonPackaged key, so the first pass finds nothing to open and the second must
  // still run.
  r.app(kNonPackaged, "C:#a#Feishu.exe", q(3), q(1));  // the base key itself cannot be opened
  r.app(kNonPackaged, "C:#a#Lark.exe", q(3), q(1));
  EXPECT_EQ(read_microphone_consent_store(r), (MicrophoneUse{{"C:\\a\\Feishu.exe", "C:\\a\\Lark.exe"}, true}));
}

}  // namespace
}  // namespace mavren::meeting
