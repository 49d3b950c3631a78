// Hidden debug mode: a pass phrase switches it on, and then window "main" may open its web view's developer
// tools. It lives only in memory and is off at every start.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/command_error.h"
#include "common/result.h"

namespace mavren::app {

class Window;

// Registered once at start-up. Read and written by the two debug commands only, on the main thread, so it
// needs no lock.
class DebugState {
 public:
  using Digest = std::array<unsigned char, 32>;

  // Debug mode off; the pass phrase is the build setting MAVREN_DEBUG_PHRASE_SHA256 (none when it is empty).
  DebugState();
  // Debug mode off; `phrase_sha256` is the SHA-256 of the pass phrase; none makes debug mode unreachable.
  explicit DebugState(std::optional<Digest> phrase_sha256);

  bool enabled() const { return enabled_; }
  void enable() { enabled_ = true; }

  // True when `code` is the pass phrase, compared whole and exactly: 17 characters first, then the digests
  // in constant time. Always false without a pass phrase.
  bool matches(std::string_view code) const;

  // The digest given as 64 hexadecimal digits; none for any other text (the empty one included).
  static std::optional<Digest> parse_digest(std::string_view hex);

 private:
  bool enabled_ = false;
  std::optional<Digest> phrase_sha256_;
};

// The pass phrase has exactly this many characters (word, colon, word, colon, digits).
inline constexpr std::size_t kDebugPhraseLength = 17;

// debug_enable: only from window "main" ("debug_window"), only with the pass phrase ("debug_invalid_code");
// then debug mode is on and the window's developer tools open. Main thread.
expected<void, CommandError> debug_enable(const Window& window, DebugState& state, const std::string& code);

// debug_open_devtools: opens the developer tools of window "main" when debug mode is on; otherwise fails
// with "debug_disabled". Main thread.
expected<void, CommandError> debug_open_devtools(const Window& window, DebugState& state);

}  // namespace mavren::app
