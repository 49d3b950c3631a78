/*
 * Guards debug mode with a hashed pass phrase and runs the two commands behind it. debug_enable
 * checks the window label, then the code through matches, and only then sets the flag and opens
 * the tools. debug_open_devtools takes no code and relies on the flag, so it needs an earlier
 * successful debug_enable on the same DebugState. A refusal leaves that state as it was.
 */
#include "app/frame/debug.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "app/frame/app_handle.h"
#include "common/text.h"

#ifndef MAVREN_DEBUG_PHRASE_SHA256
#define MAVREN_DEBUG_PHRASE_SHA256 ""
#endif

namespace mavren::app {

DebugState::DebugState() : DebugState(parse_digest(MAVREN_DEBUG_PHRASE_SHA256)) {}

DebugState::DebugState(std::optional<Digest> phrase_sha256) : phrase_sha256_(phrase_sha256) {}

std::optional<DebugState::Digest> DebugState::parse_digest(std::string_view hex) {
  Digest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Byte i comes from characters 2i and 2i + 1, high half first: "9F" gives 9 * 16 + 15 = 159.
    const int hi = text::hex_value(hex[2 * i]);
    const int lo = text::hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return digest;
}

bool DebugState::matches(std::string_view code) const {
  // The missing digest is ruled out first because the comparison below dereferences it.
  if (!phrase_sha256_ || text::count_chars(code) != kDebugPhraseLength) return false;
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(code.data()), code.size(), digest.data());
  return CRYPTO_memcmp(digest.data(), phrase_sha256_->data(), digest.size()) == 0;
}

expected<void, CommandError> debug_enable(const Window& window, DebugState& state, const std::string& code) {
  if (window.label() != "main") return unexpected(CommandError::make("debug_window", "仅主窗口支持调试入口"));
  if (!state.matches(code)) return unexpected(CommandError::make("debug_invalid_code", "调试口令不正确"));
  state.enable();
  window.app().open_devtools(window.label());
  return {};
}

expected<void, CommandError> debug_open_devtools(const Window& window, DebugState& state) {
  // Both causes share one error, so another window cannot learn from it whether debug mode is on.
  if (window.label() != "main" || !state.enabled()) {
    return unexpected(CommandError::make("debug_disabled", "尚未启用调试模式"));
  }
  window.app().open_devtools(window.label());
  return {};
}

}  // namespace mavren::app
