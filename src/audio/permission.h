// Permission records and the microphone permission. Linux keeps no per-program microphone consent, so the
// platform's consent store finds no entry and the microphone counts as granted; tests script the values.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/records.h"
#include "common/result.h"

namespace mavren::audio {

enum class PermissionKind : std::uint8_t { microphone = 0, system_audio = 1 };
enum class PermissionStatus : std::uint8_t { granted = 0, denied = 1, not_determined = 2, unsupported = 3 };

// The JSON strings: "microphone", "system_audio"; "granted", "denied", "not_determined", "unsupported".
std::string_view to_string(PermissionKind value);
std::string_view to_string(PermissionStatus value);

// Where the system records whether the user lets desktop programs use the microphone: an entry for the
// microphone and a sub-entry for desktop programs, each with a text value ("Allow", "Deny"). Read afresh on
// every call; any thread.
class ConsentStore {
 public:
  virtual ~ConsentStore() = default;
  // The value of the microphone entry; none when the entry or its value is missing or not text.
  virtual std::optional<std::string> microphone_value() const = 0;
  // The value of the desktop-programs sub-entry; none likewise.
  virtual std::optional<std::string> microphone_desktop_value() const = 0;
};

// A store holding fixed values. With none it is this platform's store, which has no entries.
class FixedConsentStore final : public ConsentStore {
 public:
  FixedConsentStore(std::optional<std::string> microphone = std::nullopt,
                    std::optional<std::string> microphone_desktop = std::nullopt)
      : microphone_(std::move(microphone)), microphone_desktop_(std::move(microphone_desktop)) {}
  std::optional<std::string> microphone_value() const override { return microphone_; }
  std::optional<std::string> microphone_desktop_value() const override { return microphone_desktop_; }

 private:
  std::optional<std::string> microphone_;
  std::optional<std::string> microphone_desktop_;
};

// This platform's consent store (no entries). Shared, any thread.
std::shared_ptr<const ConsentStore> platform_consent_store();

// `system_audio`: granted. `microphone`: denied when the microphone value, or when it is absent the desktop
// value, is "deny" in any letter case; granted otherwise. Never fails; any thread.
PermissionStatus permission_status_of(PermissionKind kind, const ConsentStore& store = *platform_consent_store());

// The program that shows the desktop's microphone privacy settings, with its arguments.
const std::vector<std::string>& microphone_settings_command();

// Opens the microphone privacy settings: starts `command` (argv[0] looked up in PATH) without a shell and
// without waiting for it; the child is reaped by the system, never left a zombie of this process.
// `system_audio` fails with Unsupported(NotImplemented) and starts nothing; a program that cannot be started
// fails with Io. Any thread; returns once the program has been started.
mavren::expected<void, AudioError> open_microphone_privacy_settings(
    PermissionKind kind, const std::vector<std::string>& command = microphone_settings_command());

}  // namespace mavren::audio
