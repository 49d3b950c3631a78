/*
 * Exercises accelerator parsing on its own, then drives shortcuts_get and shortcuts_set by name
 * with an in-memory fake in place of the desktop's shortcut service. The fixture registers a
 * ShortcutsState whose toggle callback only records its flag, so a test can act out a key press by
 * calling a callback the fake has kept. The set tests compare the JSON answer, the combinations
 * the fake holds and the stored setting, since a refused pair has to leave the last two as they
 * were.
 */
#include "app/shortcuts/commands.h"

#include <gtest/gtest.h>

#include <set>

#include "app/testing.h"

namespace mavren::app {
namespace {

// Spaces around a token are dropped when it has modifiers beside it ("control + shift + r"), yet a
// lone " R" is refused. A bare "R" or "Shift+R" parses here; the demand for a stronger modifier
// belongs to shortcuts_set, which answers needs_modifier for "Shift+R".
TEST(Accelerator, ParsesTheSyntaxAndReportsEachKindOfError) {
  struct Case {
    const char* text;
    const char* keybinder;  // nullptr: refused
    const char* error;      // the start of the error text
  };
  // Shared start of the format errors. The table compares beginnings only, and the complete
  // sentence is checked once after the loop.
  const char* format = "Invalid hotkey format: \"";
  const Case cases[] = {
      {"CommandOrControl+Shift+R", "<Ctrl><Shift>r", nullptr},
      {"control + shift + r", "<Ctrl><Shift>r", nullptr},
      {"CmdOrCtrl+Alt+KeyK", "<Ctrl><Alt>k", nullptr},
      {"Option+Super+F12", "<Alt><Super>F12", nullptr},
      {"cmd+PageDown", "<Super>Page_Down", nullptr},
      {"Ctrl+Num5", "<Ctrl>KP_5", nullptr},
      {"Ctrl+NumpadEnter", "<Ctrl>KP_Enter", nullptr},
      {"Alt+MediaPlayPause", "<Alt>XF86AudioPlay", nullptr},
      {"Ctrl+/", "<Ctrl>slash", nullptr},
      {"Ctrl+7", "<Ctrl>7", nullptr},
      {"R", "r", nullptr},
      {"Shift+R", "<Shift>r", nullptr},
      {"Ctrl++R", nullptr, "Found empty token while parsing hotkey: Ctrl++R"},
      {"+Ctrl+R", nullptr, "Found empty token while parsing hotkey: +Ctrl+R"},
      {"Ctrl+ +R", nullptr, "Found empty token while parsing hotkey: Ctrl+ +R"},
      {"Ctrl+Shift", nullptr, format},
      {"Ctrl+R+Shift", nullptr, format},
      {"Ctrl+R+T", nullptr, format},
      {"Ctrl+Bogus", nullptr, "Couldn't recognize \"Bogus\""},
      {"", nullptr, "Couldn't recognize \"\""},
      {" R", nullptr, "Couldn't recognize \" R\""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    if (c.keybinder != nullptr) {
      // Stops the test on a failed parse, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(keybinder_string(*parsed), c.keybinder) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // rfind with position 0 is a starts-with test: it gives 0 when the text begins with c.error
      // and npos otherwise, so any ending is accepted.
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << c.text << ": " << parsed.error();
    }
  }
  EXPECT_EQ(parse_accelerator("Ctrl+R+Shift").error(),
            "Invalid hotkey format: \"Ctrl+R+Shift\", an hotkey should have the modifiers first and only one main "
            "key, for example: \"Shift + Alt + K\"");
  // One combination whatever the aliases and letter case.
  EXPECT_EQ(*parse_accelerator("Ctrl+Shift+R"), *parse_accelerator("control + shift + r"));
  // Modifier order must not matter either, and KeyR is the same key as R.
  EXPECT_EQ(*parse_accelerator("Ctrl+Shift+R"), *parse_accelerator("Shift+CommandOrControl+KeyR"));
  // One differing modifier must break equality; without this check an operator that is true for
  // any pair would pass the two lines above.
  EXPECT_FALSE(*parse_accelerator("Ctrl+Shift+R") == *parse_accelerator("Ctrl+Alt+R"));
}

// Registrations as a shell service would hold them; combinations in `held_elsewhere` are refused.
class FakeShortcuts final : public GlobalShortcuts {
 public:
  // Drops the callbacks along with the combinations, so a replaced shortcut can no longer be
  // pressed in a test.
  void unregister_all() override { active.clear(); }
  expected<void, std::string> register_shortcut(const Accelerator& accelerator,
                                                std::function<void()> on_press) override {
    // Keyed by the normalised text, so two spellings of one combination share an entry and a
    // second registration replaces the first callback. A refusal returns before the map is
    // touched, and its text comes back as the message of a register_failed error.
    const std::string key = keybinder_string(accelerator);
    if (held_elsewhere.count(key)) return unexpected("held elsewhere: " + key);
    active[key] = std::move(on_press);
    return {};
  }
  std::map<std::string, std::function<void()>> active;
  std::set<std::string> held_elsewhere;
};

// Fixture with the fake service in the application's states, where the commands look it up. A test
// that needs a refusal fills held_elsewhere itself.
class ShortcutsTest : public testing::RecordingFixture {
 protected:
  ShortcutsTest() {
    auto state = std::make_shared<ShortcutsState>();
    state->service = service_;
    // Runs on the calling thread instead of a new one, so toggles_ can be read right after a
    // press.
    state->spawn_toggle = [this](AppHandle&, bool pause) { toggles_.push_back(pause); };
    app_.states().manage(state);
  }
  // The held combinations as a set, so comparisons do not depend on which shortcut was registered
  // first.
  std::set<std::string> active() const {
    std::set<std::string> keys;
    for (const auto& [key, fn] : service_->active) keys.insert(key);
    return keys;
  }
  // Null JSON when nothing has been saved, which is how the tests see that a refused pair was not
  // stored. The result is dereferenced unchecked, so the setting has to be readable.
  json::Value stored() { return *settings_get(*store_, "shortcuts.config"); }

  std::shared_ptr<FakeShortcuts> service_ = std::make_shared<FakeShortcuts>();
  // One entry per press in call order: true for pause, false for recording.
  std::vector<bool> toggles_;
};

// Goes from the defaults through refused pairs to accepted ones. The order matters: the refused
// cases expect an empty setting, and the first accepted pair fills it.
TEST_F(ShortcutsTest, SetChecksBeforeRegisteringAndSaves) {
  init_shortcuts(app_);
  // Nothing is stored yet, so start-up registers the default pair; its CommandOrControl comes out
  // as Ctrl.
  const std::set<std::string> defaults = {"<Ctrl><Shift>r", "<Ctrl><Shift>p"};
  ASSERT_EQ(active(), defaults);
  struct Case {
    std::string recording, pause;
    const char* answer;
  };
  // Shift alone does not count as a modifier. Duplicates are found after parsing, so
  // "control+alt+k" clashes with "Ctrl+Alt+K", and the pause action is the one reported. When both
  // accelerators are bad, both errors are returned, recording first.
  const Case refused[] = {
      {"Shift+R", "Ctrl+Alt+P",
       R"([{"action":"toggleRecording","accelerator":"Shift+R","code":"needs_modifier","message":"需要至少包含 Ctrl / Alt / Cmd 之一"}])"},
      {"Ctrl+Alt+K", "control+alt+k",
       R"([{"action":"togglePause","accelerator":"control+alt+k","code":"duplicate","message":"两个动作不能使用同一个快捷键"}])"},
      {"Ctrl+Shift", "Ctrl++R",
       R"([{"action":"toggleRecording","accelerator":"Ctrl+Shift","code":"invalid","message":"Invalid hotkey format: \"Ctrl+Shift\", an hotkey should have the modifiers first and only one main key, for example: \"Shift + Alt + K\""},)"
       R"({"action":"togglePause","accelerator":"Ctrl++R","code":"invalid","message":"Found empty token while parsing hotkey: Ctrl++R"}])"},
      // The console switches of the X keymap, with or without more modifiers.
      {"Ctrl+Alt+F1", "control+shift+alt+f12",
       R"([{"action":"toggleRecording","accelerator":"Ctrl+Alt+F1","code":"reserved","message":"Ctrl+Alt+F1 至 F12 由系统用于切换到文字控制台"},)"
       R"({"action":"togglePause","accelerator":"control+shift+alt+f12","code":"reserved","message":"Ctrl+Alt+F1 至 F12 由系统用于切换到文字控制台"}])"},
  };
  for (const auto& c : refused) {
    auto answer = call("shortcuts_set", json::object({{"config", json::object({{"toggleRecording", c.recording},
                                                                               {"togglePause", c.pause}})}}));
    // A refused pair is still a successful command: the reasons travel in the answer's list, not
    // as a CommandError.
    ASSERT_TRUE(answer) << json::dump(answer.error());
    EXPECT_EQ(json::dump(*answer), c.answer);
    // The check runs before any registration, so the default pair stays active throughout.
    EXPECT_EQ(active(), defaults) << c.recording;
    EXPECT_TRUE(stored().is_null()) << c.recording;
  }

  // Only Ctrl and Alt together take the function keys; F13 up switch nothing.
  for (const char* free : {"Ctrl+F1", "Alt+F2", "Ctrl+Alt+F13", "Ctrl+Alt+1"}) {
    auto answer = call("shortcuts_set", json::object({{"config", json::object({{"toggleRecording", free},
                                                                               {"togglePause", "Ctrl+Shift+P"}})}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::dump(*answer), "[]") << free;
  }

  // Two combinations that differ from all earlier ones, so the exact comparison below also shows
  // that the previous pair was removed.
  auto set = call("shortcuts_set", json::object({{"config", json::object({{"toggleRecording", "Alt+F9"},
                                                                          {"togglePause", "Super+F10"}})}}));
  ASSERT_TRUE(set);
  EXPECT_EQ(json::dump(*set), "[]");
  EXPECT_EQ(active(), (std::set<std::string>{"<Alt>F9", "<Super>F10"}));
  // The texts come back as they were sent, "Super+F10" and not the service's form "<Super>F10".
  EXPECT_EQ(json::dump(*call("shortcuts_get", json::object({}))),
            R"({"toggleRecording":"Alt+F9","togglePause":"Super+F10"})");
}

// Only the second accelerator of the new pair is refused. Ctrl+Alt+J is free, so the exact
// comparison of active combinations fails if a half-registered pair is left behind.
TEST_F(ShortcutsTest, ARefusedRegistrationRestoresTheStoredShortcuts) {
  ASSERT_TRUE(store_->set_setting("shortcuts.config", ShortcutConfig{"Ctrl+Alt+R", "Ctrl+Alt+P"}));
  init_shortcuts(app_);
  // Set after the start-up registration, and to a combination outside the stored pair, so that
  // restoring that pair can succeed.
  service_->held_elsewhere = {"<Ctrl><Alt>k"};
  auto answer = call("shortcuts_set", json::object({{"config", json::object({{"toggleRecording", "Ctrl+Alt+J"},
                                                                             {"togglePause", "Ctrl+Alt+K"}})}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::dump(*answer),
            R"([{"action":"togglePause","accelerator":"Ctrl+Alt+K","code":"register_failed","message":"held elsewhere: <Ctrl><Alt>k"}])");
  EXPECT_EQ(active(), (std::set<std::string>{"<Ctrl><Alt>r", "<Ctrl><Alt>p"}));
  EXPECT_EQ(json::dump(stored()), R"({"toggleRecording":"Ctrl+Alt+R","togglePause":"Ctrl+Alt+P"})");

  // A press runs the toggle of its action.
  service_->active.at("<Ctrl><Alt>p")();
  // Pause is pressed before recording, which gives true and then false; it also shows that the
  // restored entries carry working callbacks.
  service_->active.at("<Ctrl><Alt>r")();
  EXPECT_EQ(toggles_, (std::vector<bool>{true, false}));
}

// The rows share one store and each overwrites the setting, so the row with nothing stored has to
// come first.
TEST_F(ShortcutsTest, GetFallsBackToTheDefaults) {
  struct Case {
    const char* stored;  // nullptr: nothing stored
    const char* answer;
  };
  // A missing member takes its own default, but a member of the wrong type discards the whole
  // value. An array is read by position, recording first, and its missing tail takes the default.
  const Case cases[] = {
      {nullptr, R"({"toggleRecording":"CommandOrControl+Shift+R","togglePause":"CommandOrControl+Shift+P"})"},
      {R"({"togglePause":"Alt+F1"})", R"({"toggleRecording":"CommandOrControl+Shift+R","togglePause":"Alt+F1"})"},
      {R"({"togglePause":5})", R"({"toggleRecording":"CommandOrControl+Shift+R","togglePause":"CommandOrControl+Shift+P"})"},
      {R"(["Alt+F2"])", R"({"toggleRecording":"Alt+F2","togglePause":"CommandOrControl+Shift+P"})"},
  };
  for (const auto& c : cases) {
    if (c.stored != nullptr) {
      // Writes the raw text straight to the store, since shortcuts_set would not save such values.
      ASSERT_TRUE(store_->upsert_setting("shortcuts.config", c.stored));
    }
    auto answer = call("shortcuts_get", json::object({}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::dump(*answer), c.answer) << (c.stored ? c.stored : "(none)");
  }
}

}  // namespace
}  // namespace mavren::app
