/*
 * Turns a typed shortcut text into modifier bits and one X keysym name, and writes that pair in
 * keybinder's notation. parse_accelerator splits at each plus sign, upper-cases every token and
 * looks it up first as a modifier, then as a key, stopping at the first error. The lookup tables
 * are built on first use and only read afterwards. keybinder_string works on the parsed result, so
 * aliases and letter case have no effect on its output.
 */
#include "app/shortcuts/accelerator.h"

#include <map>
#include <optional>
#include <vector>

namespace mavren::app {

namespace {

// Changes ASCII letters only, whatever the locale. Other bytes, such as UTF-8 sequences, pass
// unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns a view into the caller's text, which must outlive it. A token of blanks only becomes
// empty, which parse_accelerator reports as an error.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Expects an upper-case token. CMDORCTRL and its variants mean Control, while CMD alone means
// Super.
std::optional<std::uint8_t> modifier(const std::string& token) {
  static const std::map<std::string, std::uint8_t> names = {
      {"CTRL", kControl},         {"CONTROL", kControl},      {"COMMANDORCONTROL", kControl},
      {"COMMANDORCTRL", kControl}, {"CMDORCONTROL", kControl}, {"CMDORCTRL", kControl},
      {"ALT", kAlt},              {"OPTION", kAlt},           {"SHIFT", kShift},
      {"SUPER", kSuper},          {"CMD", kSuper},            {"COMMAND", kSuper}};
  auto it = names.find(token);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Upper-case key token → X keysym name.
std::optional<std::string> key(const std::string& token) {
  // Initialized once, on the first call; the language makes that safe when several threads arrive
  // together.
  static const std::map<std::string, std::string> names = [] {
    std::map<std::string, std::string> m = {
        {"UP", "Up"}, {"DOWN", "Down"}, {"LEFT", "Left"}, {"RIGHT", "Right"},
        {"ARROWUP", "Up"}, {"ARROWDOWN", "Down"}, {"ARROWLEFT", "Left"}, {"ARROWRIGHT", "Right"},
        {"HOME", "Home"}, {"END", "End"}, {"PAGEUP", "Page_Up"}, {"PAGEDOWN", "Page_Down"},
        {"INSERT", "Insert"}, {"DELETE", "Delete"}, {"BACKSPACE", "BackSpace"}, {"TAB", "Tab"},
        {"ENTER", "Return"}, {"RETURN", "Return"}, {"ESCAPE", "Escape"}, {"ESC", "Escape"}, {"SPACE", "space"},
        {"CAPSLOCK", "Caps_Lock"}, {"NUMLOCK", "Num_Lock"}, {"SCROLLLOCK", "Scroll_Lock"},
        {"PRINTSCREEN", "Print"}, {"PAUSE", "Pause"},
        {"NUMPADADD", "KP_Add"}, {"NUMADD", "KP_Add"}, {"NUMPADSUBTRACT", "KP_Subtract"},
        {"NUMSUBTRACT", "KP_Subtract"}, {"NUMPADMULTIPLY", "KP_Multiply"}, {"NUMMULTIPLY", "KP_Multiply"},
        {"NUMPADDIVIDE", "KP_Divide"}, {"NUMDIVIDE", "KP_Divide"}, {"NUMPADDECIMAL", "KP_Decimal"},
        {"NUMDECIMAL", "KP_Decimal"}, {"NUMPADENTER", "KP_Enter"}, {"NUMENTER", "KP_Enter"},
        {"NUMPADEQUAL", "KP_Equal"}, {"NUMEQUAL", "KP_Equal"},
        {"MEDIAPLAYPAUSE", "XF86AudioPlay"}, {"MEDIASTOP", "XF86AudioStop"}, {"MEDIATRACKNEXT", "XF86AudioNext"},
        {"MEDIATRACKPREVIOUS", "XF86AudioPrev"}, {"VOLUMEUP", "XF86AudioRaiseVolume"},
        {"VOLUMEDOWN", "XF86AudioLowerVolume"}, {"VOLUMEMUTE", "XF86AudioMute"}, {"AUDIOVOLUMEMUTE", "XF86AudioMute"},
        {"-", "minus"}, {"MINUS", "minus"}, {"=", "equal"}, {"EQUAL", "equal"}, {"[", "bracketleft"},
        {"BRACKETLEFT", "bracketleft"}, {"]", "bracketright"}, {"BRACKETRIGHT", "bracketright"},
        {"\\", "backslash"}, {"BACKSLASH", "backslash"}, {";", "semicolon"}, {"SEMICOLON", "semicolon"},
        {"'", "apostrophe"}, {"QUOTE", "apostrophe"}, {",", "comma"}, {"COMMA", "comma"}, {".", "period"},
        {"PERIOD", "period"}, {"/", "slash"}, {"SLASH", "slash"}, {"`", "grave"}, {"BACKQUOTE", "grave"},
    };
    // "R" and "KEYR" both give "r". The keysym is lower case because Shift is carried as a
    // modifier bit, not in the key's name.
    for (char c = 'A'; c <= 'Z'; ++c) {
      const std::string lower(1, static_cast<char>(c - 'A' + 'a'));
      m[std::string(1, c)] = lower;
      m["KEY" + std::string(1, c)] = lower;
    }
    // "5" and "DIGIT5" give the main row's "5"; "NUM5" and "NUMPAD5" give "KP_5", a different key.
    for (char c = '0'; c <= '9'; ++c) {
      const std::string digit(1, c);
      m[digit] = digit;
      m["DIGIT" + digit] = digit;
      m["NUM" + digit] = "KP_" + digit;
      m["NUMPAD" + digit] = "KP_" + digit;
    }
    for (int f = 1; f <= 24; ++f) m["F" + std::to_string(f)] = "F" + std::to_string(f);
    return m;
  }();
  auto it = names.find(token);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace

expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  // Yields at least one token, even for an empty text. "Ctrl+" gives "Ctrl" and an empty token, so
  // a trailing plus is an error and the plus key cannot be written as "+".
  for (std::string_view rest = text;;) {
    const auto plus = rest.find('+');
    tokens.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  const std::string format_error = "Invalid hotkey format: \"" + std::string(text) +
                                   "\", an hotkey should have the modifiers first and only one main key, for "
                                   "example: \"Shift + Alt + K\"";
  Accelerator out;
  bool have_key = false;
  for (auto raw : tokens) {
    // Only texts with several tokens are trimmed: "Ctrl + F5" parses, but " F5" is an unknown key.
    // An empty text also ends in the unknown-key error, since the empty-token check applies to
    // several tokens only.
    const std::string token = upper(tokens.size() > 1 ? trim(raw) : raw);
    if (tokens.size() > 1 && token.empty()) {
      return unexpected("Found empty token while parsing hotkey: " + std::string(text));
    }
    // A modifier after the key, as in "R+Ctrl", is refused. Naming one twice just sets the same
    // bit again.
    if (auto m = modifier(token)) {
      if (have_key) return unexpected(format_error);
      out.modifiers |= *m;
      continue;
    }
    // A second key, as in "A+B".
    if (have_key) return unexpected(format_error);
    auto k = key(token);
    if (!k) return unexpected("Couldn't recognize \"" + std::string(tokens.size() > 1 ? trim(raw) : raw) +
                              "\" as a valid key for a hotkey");
    out.key = std::move(*k);
    have_key = true;
  }
  // Reached when the text holds modifiers only, such as "Ctrl+Shift".
  if (!have_key) return unexpected(format_error);
  return out;
}

// The modifier order is fixed, so equal accelerators give equal strings. "Super+Alt+F5" has bits 8
// + 2 = 10 and becomes "<Alt><Super>F5".
std::string keybinder_string(const Accelerator& accelerator) {
  std::string out;
  if (accelerator.modifiers & kControl) out += "<Ctrl>";
  if (accelerator.modifiers & kAlt) out += "<Alt>";
  if (accelerator.modifiers & kShift) out += "<Shift>";
  if (accelerator.modifiers & kSuper) out += "<Super>";
  return out + accelerator.key;
}

}  // namespace mavren::app
