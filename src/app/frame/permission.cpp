/*
 * Converts the two permission enums to and from JSON strings, with one name table per enum serving
 * both directions so that reading and writing cannot drift apart.
 */
#include "app/frame/permission.h"

#include <array>
#include <string_view>

namespace mavren::json {

namespace {
// The table holds names only, so a name's position is what ties it to an enumerator: keep the
// order in step with the enum.
constexpr std::array<std::string_view, 2> kKindNames = {"microphone", "system_audio"};
constexpr std::array<std::string_view, 4> kStatusNames = {"granted", "denied", "not_determined", "unsupported"};
}  // namespace

expected<audio::PermissionKind, Error> Codec<audio::PermissionKind>::read(const Value& value) {
  return read_enum<audio::PermissionKind>(value, kKindNames);
}
Value Codec<audio::PermissionKind>::write(const audio::PermissionKind& value) { return write_enum(value, kKindNames); }

expected<audio::PermissionStatus, Error> Codec<audio::PermissionStatus>::read(const Value& value) {
  return read_enum<audio::PermissionStatus>(value, kStatusNames);
}
Value Codec<audio::PermissionStatus>::write(const audio::PermissionStatus& value) {
  return write_enum(value, kStatusNames);
}

}  // namespace mavren::json
