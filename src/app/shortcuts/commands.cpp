/*
 * Loads, checks, registers and saves the global shortcuts for toggling a recording and its pause.
 * shortcuts_set validates both texts, registers them and only then stores them; init_shortcuts
 * registers what is stored. A key press comes back through on_shortcut with the action's index,
 * which it turns into a call of spawn_toggle.
 */
#include "app/shortcuts/commands.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "store/store_error.h"

namespace mavren::app {

namespace {

constexpr std::string_view kSettingKey = "shortcuts.config";

// Ctrl+Alt with F1 to F12 (Shift or Super added or not) are the keyboard map's switches to a text console
// under X: the server acts on them before any grab, so a shortcut on them is saved and never fires.
bool console_switch(const Accelerator& accelerator) {
  // Both bits must be set; others may be too. Ctrl+Alt+Shift is 7, and 7 & 3 = 3 matches.
  if ((accelerator.modifiers & (kControl | kAlt)) != (kControl | kAlt)) return false;
  for (int n = 1; n <= 12; ++n) {
    if (accelerator.key == "F" + std::to_string(n)) return true;
  }
  return false;
}

// The order is a contract: the position is the index that on_shortcut receives, and 1 means pause.
std::array<std::pair<std::string, std::string>, 2> actions(const ShortcutConfig& config) {
  return {{{"toggleRecording", config.toggle_recording}, {"togglePause", config.toggle_pause}}};
}

}  // namespace

ShortcutConfig load_shortcut_config(store::Store& store) {
  auto stored = store.get_setting<ShortcutConfig>(kSettingKey);
  // A failed read and an absent setting both give the defaults.
  if (!stored || !*stored) return ShortcutConfig{};
  return **stored;
}

std::vector<ShortcutError> register_shortcuts(AppHandle& app, const ShortcutConfig& config) {
  std::vector<ShortcutError> errors;
  auto state = app.states().try_get<ShortcutsState>();
  // Drops the old bindings first, so they do not stay active beside the new ones.
  if (state && state->service) state->service->unregister_all();
  int index = 0;
  for (const auto& [action, accelerator] : actions(config)) {
    // Counted before any continue, so pause keeps index 1 even when the first text does not parse.
    const int bound = index++;
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) {
      errors.push_back({action, accelerator, "invalid", "无法解析"});
      continue;
    }
    if (!state || !state->service) {
      errors.push_back({action, accelerator, "register_failed", "global shortcuts are not available"});
      continue;
    }
    // The callback holds app by reference, so app must outlive the registration.
    auto registered = state->service->register_shortcut(*parsed, [&app, bound] { on_shortcut(app, bound); });
    if (!registered) errors.push_back({action, accelerator, "register_failed", registered.error()});
  }
  return errors;
}

void init_shortcuts(AppHandle& app) {
  auto store = app.states().try_get<store::Store>();
  const ShortcutConfig config = store ? load_shortcut_config(*store) : ShortcutConfig{};
  for (const auto& error : register_shortcuts(app, config)) {
    logger("mavren_client_lib::shell::shortcuts")->warn("快捷键 {} 注册失败:{}", error.accelerator, error.message);
  }
}

void on_shortcut(AppHandle& app, int index) {
  auto state = app.states().try_get<ShortcutsState>();
  if (state && state->spawn_toggle) state->spawn_toggle(app, index == 1);
}

ShortcutConfig shortcuts_get(store::Store& store) { return load_shortcut_config(store); }

// An empty list means registered and saved. Refused shortcuts come back as a list too; only a
// failed save is an error.
expected<std::vector<ShortcutError>, CommandError> shortcuts_set(AppHandle& app, store::Store& store,
                                                                 ShortcutConfig config) {
  std::vector<ShortcutError> errors;
  std::array<std::optional<Accelerator>, 2> kept;
  std::size_t i = 0;
  for (const auto& [action, accelerator] : actions(config)) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) {
      errors.push_back({action, accelerator, "invalid", parsed.error()});
    } else if ((parsed->modifiers & (kControl | kAlt | kSuper)) == 0) {
      // Shift alone is not enough: Shift+R has bits 4, and 4 & 11 = 0.
      errors.push_back({action, accelerator, "needs_modifier", "需要至少包含 Ctrl / Alt / Cmd 之一"});
    } else if (console_switch(*parsed)) {
      errors.push_back({action, accelerator, "reserved", "Ctrl+Alt+F1 至 F12 由系统用于切换到文字控制台"});
    } else {
      kept[i] = std::move(*parsed);
    }
    ++i;
  }
  // Compares parsed values, so "Ctrl+R" and "control+KeyR" are duplicates. A refused text left its
  // slot empty and is skipped.
  if (kept[0] && kept[1] && *kept[0] == *kept[1]) {
    errors.push_back({"togglePause", config.toggle_pause, "duplicate", "两个动作不能使用同一个快捷键"});
  }
  // Up to here nothing has changed, so the previous shortcuts stay active.
  if (!errors.empty()) return errors;

  auto failed = register_shortcuts(app, config);
  if (!failed.empty()) {
    // The failed attempt already removed the old bindings, so the stored ones are registered
    // again.
    register_shortcuts(app, load_shortcut_config(store));
    return failed;
  }
  if (auto saved = store.set_setting(kSettingKey, config); !saved) {
    return unexpected(store::store_error_to_command_error(saved.error()));
  }
  return errors;
}

}  // namespace mavren::app

namespace mavren::json {

Value Codec<app::ShortcutError>::write(const app::ShortcutError& e) {
  return object({{"action", e.action}, {"accelerator", e.accelerator}, {"code", e.code}, {"message", e.message}});
}

}  // namespace mavren::json
