// The rule by which Windows' microphone consent store tells who uses the microphone, over a read-only view
// of the registry so that it runs on scripted keys. Not a source on this build; kept as the reference rule.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/platform.h"

namespace mavren::meeting {

inline constexpr std::string_view kConsentStoreKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";

struct RegistryValue {
  enum class Type : std::uint8_t { dword, qword, other };
  Type type = Type::other;
  std::string data;  // the value's bytes, little-endian as stored
};

class RegistryView {
 public:
  virtual ~RegistryView() = default;
  // The subkey names of `key` under the current user, in the registry's order; none when the key cannot be
  // opened or counted. A name that cannot be read ends the list there.
  virtual std::optional<std::vector<std::string>> subkeys(std::string_view key) = 0;
  // A value of `key`; none when the key cannot be opened or the value is missing.
  virtual std::optional<RegistryValue> value(std::string_view key, std::string_view name) = 0;
};

// The applications using the microphone now (packaged ones by name, desktop programs as executable paths),
// in the order read; `in_use` exactly when there is one.
MicrophoneUse read_microphone_consent_store(RegistryView& registry);

}  // namespace mavren::meeting
