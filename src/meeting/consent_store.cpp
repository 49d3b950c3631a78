/*
 * Walks the key of packaged applications, then its NonPackaged child, reads two time stamps under
 * each name and reports the names whose last start is later than their last stop. A key that
 * cannot be opened or a stamp that cannot be used only drops that part, so no error reaches the
 * caller.
 */
#include "meeting/consent_store.h"

#include <algorithm>

namespace mavren::meeting {
namespace {

// A DWORD of 4 bytes widened, a QWORD of 8 taken as it is; anything else is unusable.
std::optional<std::uint64_t> stamp(const std::optional<RegistryValue>& v) {
  if (!v) return std::nullopt;
  std::size_t size = 0;
  if (v->type == RegistryValue::Type::dword) size = 4;
  if (v->type == RegistryValue::Type::qword) size = 8;
  if (size == 0 || v->data.size() != size) return std::nullopt;
  std::uint64_t out = 0;
  // Goes from the last byte to the first, so the stored bytes 07 00 00 00 give 7.
  for (std::size_t i = size; i-- > 0;) out = (out << 8) | static_cast<unsigned char>(v->data[i]);
  return out;
}

}  // namespace

MicrophoneUse read_microphone_consent_store(RegistryView& registry) {
  MicrophoneUse use;
  for (const std::string_view suffix : {std::string_view(), std::string_view("\\NonPackaged")}) {
    const std::string key = std::string(kConsentStoreKey) + std::string(suffix);
    auto names = registry.subkeys(key);
    if (!names) continue;
    for (auto& name : *names) {
      if (name == "NonPackaged") continue;  // walked in the second pass
      const std::string sub = key + "\\" + name;
      const auto start = stamp(registry.value(sub, "LastUsedTimeStart"));
      if (!start) continue;
      const auto stop = stamp(registry.value(sub, "LastUsedTimeStop"));
      // A start of 100 with a stop of 0 is in use; 100 with 100 is not.
      if (!stop || *start <= *stop) continue;
      std::replace(name.begin(), name.end(), '#', '\\');
      use.names.push_back(std::move(name));
    }
  }
  use.in_use = !use.names.empty();
  return use;
}

}  // namespace mavren::meeting
