// The vocabulary of the permission commands: which permission the page asks about, and its state. Shared by
// the audio engine (which reads the state) and the command layer (which decodes and answers it).
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace mavren {

enum class PermissionKind : std::uint8_t { microphone = 0, system_audio = 1 };

enum class PermissionStatus : std::uint8_t { granted = 0, denied = 1, not_determined = 2, unsupported = 3 };

// The exact JSON texts, in the enumerations' order.
inline constexpr std::array<std::string_view, 2> kPermissionKindNames = {"microphone", "system_audio"};
inline constexpr std::array<std::string_view, 4> kPermissionStatusNames = {"granted", "denied", "not_determined",
                                                                           "unsupported"};

constexpr std::string_view to_string(PermissionKind kind) {
  return kPermissionKindNames[static_cast<std::size_t>(kind)];
}
constexpr std::string_view to_string(PermissionStatus status) {
  return kPermissionStatusNames[static_cast<std::size_t>(status)];
}

}  // namespace mavren
