#include "platform/gtk/shortcuts.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include "platform/gtk/notices.h"

namespace mavren::platform::gtk {
namespace {

// True when the accelerator's key symbol comes only from a key that gives it under NumLock (the keypad's
// digits and decimal point): such a grab fails whoever else is running, so saying so beats blaming them.
bool needs_num_lock(const std::string& keystring) {
  guint keyval = 0;
  GdkModifierType modifiers{};
  gtk_accelerator_parse(keystring.c_str(), &keyval, &modifiers);
  GdkDisplay* display = gdk_display_get_default();
  if (keyval == 0 || !display) return false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, keyval, &keys, &count)) return false;
  bool plain = false;
  bool under_lock = false;
  for (gint i = 0; i < count; ++i) {
    guint off = 0, on = 0;
    gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GdkModifierType{}, keys[i].group, &off, nullptr,
                                        nullptr, nullptr);
    gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GDK_MOD2_MASK, keys[i].group, &on, nullptr, nullptr,
                                        nullptr);
    if (off == keyval) plain = true;
    else if (on == keyval) under_lock = true;
  }
  g_free(keys);
  return under_lock && !plain;
}

}  // namespace

expected<void, std::string> KeybinderShortcuts::bind(const std::string& keystring, std::function<void()> on_press) {
  init_global_shortcuts();
  if (!global_shortcuts_available()) return unexpected(std::string("global shortcuts need an X11 display"));
  // Match the key and modifiers as pressed: in the cooked mode a combination with Shift never fires, Shift
  // having changed the key's symbol ("r" to "R").
  keybinder_set_use_cooked_accelerators(FALSE);
  if (!bind_global_shortcut(keystring, std::move(on_press))) {
    if (needs_num_lock(keystring)) {
      return unexpected("could not grab " + keystring + " (the keypad gives this key only with NumLock on)");
    }
    return unexpected("could not grab " + keystring + " (another program may hold it)");
  }
  bound_.push_back(keystring);
  return {};
}

void KeybinderShortcuts::unbind_all() {
  for (const auto& keystring : bound_) unbind_global_shortcut(keystring);
  bound_.clear();
}

}  // namespace mavren::platform::gtk
