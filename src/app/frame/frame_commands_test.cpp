// The application's own command table end to end: name matching, the frame's commands (restart, permission
// status, debug mode) and the settings and upload-queue rows over a real store file.
#include <openssl/sha.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/frame/command.h"
#include "app/frame/debug.h"
#include "app/frame/in_process_app.h"
#include "app/storage/commands.h"
#include "store/store.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPhrase = "alpha:bravo:12345";  // 17 characters, the pass phrase's form

// Hashes as DebugState::matches does, so a state built from sha256(x) accepts x, provided that x
// has 17 characters.
DebugState::Digest sha256(std::string_view text) {
  DebugState::Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Runs commands against one app that holds a store in a fresh directory, a debug state with a
// known phrase, and a session source with nobody signed in. These objects live as long as the
// test, so steps within a test see each other's effects.
class FrameCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/mavren-frame-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    auto store = store::Store::open(dir / "mavren.db");
    ASSERT_TRUE(store.has_value());
    app.states().manage(*store);
    app.states().manage(std::make_shared<DebugState>(sha256(kPhrase)));
    // The explicit template argument registers the object as SessionSource; deduction would pick
    // the concrete type NobodySignedIn instead.
    app.states().manage<SessionSource>(std::make_shared<NobodySignedIn>());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Calls a command of the application's table; a synchronous one has answered by the time the call returns.
  Settlement call(const std::string& command, const std::string& payload, std::string window_label = "main",
                  bool synchronous = true) {
    auto answer = app.call(command_table(), command, json::parse(payload).value(), window_label);
    // A zero timeout merely polls, so a command expected to answer at once fails here if it defers
    // its answer. The 30 seconds are for work on the pool. After a failed expectation, get() still
    // waits, without a limit.
    EXPECT_EQ(answer.wait_for(synchronous ? 0s : 30s), std::future_status::ready) << command;
    return answer.get();
  }

  std::filesystem::path dir;
  // Declared before app, which is built on it: members are destroyed in reverse order, so the app
  // goes first.
  Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  InProcessApp app{runtime};
};

// Gives the error as plain text: a string as it is, an object as JSON. A success gets the prefix
// "resolved ", so it cannot pass for an expected rejection.
std::string rejected(const Settlement& s) {
  if (s) return "resolved " + json::dump(*s);
  return s.error().is_string() ? s.error().get<std::string>() : json::dump(s.error());
}

TEST_F(FrameCommandsTest, NamesMatchExactlyOrNotAtAll) {
  ASSERT_NE(command_table().find("debug_open_devtools"), nullptr);
  // Near misses in case, spacing, punctuation and length. The last two hold a NUL byte and need
  // explicit lengths, since a plain C string would end at it: 20 covers the 19 letters of
  // "debug_open_devtools" plus the NUL, a name that a C-string comparison would take for a match.
  const std::vector<std::string> names = {
      "Debug_open_devtools", "DEBUG_OPEN_DEVTOOLS", "debug_open_devtools ", " debug_open_devtools",
      "debug-open-devtools", "debug_open_devtool", "debug_open_devtoolss", "", "settings",
      "debug_open_devtools_and_more_x",  // 30 characters
      "plugin:logto|sign_in", "sign_in", std::string("debug_open_devtools\0", 20),
      std::string("debug\0open_devtools", 19),
  };
  // Debug mode goes on first, which opens the tools once. If a wrong name then reached
  // debug_open_devtools, the count would rise to 2 instead of being hidden by a "debug_disabled"
  // refusal.
  ASSERT_TRUE(call("debug_enable", json::dump(json::object({{"code", kPhrase}}))).has_value());
  ASSERT_EQ(app.devtools_opened().size(), 1u);
  for (const auto& name : names) {
    std::vector<Settlement> answers;
    // The table is called directly because the test needs the return value and the number of
    // answers, which the helper does not give.
    const bool matched = command_table().invoke(app, Invocation{name, json::Value::object(), "main"},
                                                [&](Settlement s) { answers.push_back(std::move(s)); });
    EXPECT_FALSE(matched) << name;
    ASSERT_EQ(answers.size(), 1u) << name;
    EXPECT_EQ(rejected(answers[0]), "Command " + name + " not found");
  }
  EXPECT_EQ(app.devtools_opened().size(), 1u) << "no handler ran";
}

TEST_F(FrameCommandsTest, AppRestartRestartsAndNeverAnswers) {
  int answers = 0;
  // True says that the row was found and started, although its completion is never called. That is
  // why the call helper, which waits for an answer, is not used here.
  EXPECT_TRUE(command_table().invoke(app, Invocation{"app_restart", json::Value::object(), "main"},
                                     [&](Settlement) { ++answers; }));
  EXPECT_EQ(app.restarts(), 1);
  EXPECT_EQ(answers, 0);
}

TEST_F(FrameCommandsTest, PermissionStatusAnswersABareStatusString) {
  EXPECT_EQ(call("permission_status", R"({"kind":"system_audio"})"), Settlement(json::Value("granted")));
  // A kind may also be written as an object whose single key is the name, with null as its value;
  // both spellings give the same answer.
  EXPECT_EQ(call("permission_status", R"({"kind":{"system_audio":null}})"), Settlement(json::Value("granted")));
  // Wrong case, an unknown name, a wrong type and a missing key are all reported against `kind`.
  // Just the common prefix is compared, since the reason after it depends on the payload.
  for (const char* payload : {R"({"kind":"System_audio"})", R"({"kind":"camera"})", R"({"kind":1})", "{}"}) {
    EXPECT_TRUE(rejected(call("permission_status", payload))
                    .starts_with("invalid args `kind` for command `permission_status`: "))
        << payload;
  }
}

TEST_F(FrameCommandsTest, DebugModeNeedsWindowMainAndThePassPhrase) {
  struct Step {
    std::string command, code, window, outcome;  // outcome: "null" or the rejection
  };
  const std::string disabled = R"({"code":"debug_disabled","message":"尚未启用调试模式"})";
  const std::string invalid = R"({"code":"debug_invalid_code","message":"调试口令不正确"})";
  // The order matters, as all steps share one DebugState. The right phrase from "widget" gets
  // "debug_window", so the label is checked before the code. With the added space the phrase has
  // 18 characters and "alpha:bravo:1234" has 16, so both fail on length; the upper-case one has 17
  // and fails on its digest. The second "debug_disabled" from main proves that none of these
  // attempts switched the mode on.
  const std::vector<Step> steps = {
      {"debug_open_devtools", "", "main", disabled},
      {"debug_enable", kPhrase, "widget", R"({"code":"debug_window","message":"仅主窗口支持调试入口"})"},
      {"debug_enable", std::string(kPhrase) + " ", "main", invalid},
      {"debug_enable", "ALPHA:BRAVO:12345", "main", invalid},
      {"debug_enable", "alpha:bravo:1234", "main", invalid},
      {"debug_enable", "", "main", invalid},
      {"debug_open_devtools", "", "main", disabled},
      {"debug_enable", kPhrase, "main", "null"},
      {"debug_open_devtools", "", "widget", disabled},
      {"debug_open_devtools", "", "main", "null"},
      {"debug_enable", kPhrase, "main", "null"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command + " from " + step.window + " with " + step.code);
    auto payload = step.command == "debug_enable" ? json::object({{"code", step.code}}) : json::Value::object();
    Settlement s = call(step.command, json::dump(payload), step.window);
    EXPECT_EQ(s ? json::dump(*s) : rejected(s), step.outcome);
  }
  // The tools opened at each success, always those of window main.
  EXPECT_EQ(app.devtools_opened(), (std::vector<std::string>{"main", "main", "main"}));
}

TEST(DebugStateTest, WithoutAPassPhraseNothingEnablesDebugMode) {
  DebugState none(std::nullopt);
  EXPECT_FALSE(none.matches(kPhrase));
  EXPECT_FALSE(none.matches(""));
  EXPECT_FALSE(DebugState::parse_digest("").has_value());
  // 63 digits fail on length; with the "g" added the length is 64 and the last character fails as
  // a digit. Upper-case digits, as in the next check, are accepted.
  EXPECT_FALSE(DebugState::parse_digest(std::string(63, 'a')).has_value());
  EXPECT_FALSE(DebugState::parse_digest(std::string(63, 'a') + "g").has_value());
  EXPECT_EQ(DebugState::parse_digest("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08"),
            sha256("test"));
  // A phrase of another length is refused before any digest is compared, even if the digests were equal.
  DebugState short_phrase(sha256("a:b:1"));
  EXPECT_FALSE(short_phrase.matches("a:b:1"));
}

TEST_F(FrameCommandsTest, SettingsAndUploadQueueRowsWorkOverTheStore) {
  struct Step {
    std::string command, payload, outcome;
  };
  // Steps run in order over one store: a key never set reads as null, and the stored position
  // comes back with its keys sorted, x before y. For `attempts`, 4294967295 (2^32 - 1) is accepted
  // and the call gets as far as "offline.no_user", as nobody is signed in; 4294967296 is refused
  // as an argument. "Pending" is refused for its capital letter.
  const std::vector<Step> steps = {
      {"settings_get", R"({"key":"app.close-to-tray"})", "null"},
      {"settings_set", R"({"key":"widget.position","value":{"y":2,"x":1}})", "null"},
      {"settings_get", R"({"key":"widget.position"})", R"({"x":1,"y":2})"},
      {"settings_set", R"({"key":"Bad Key","value":1})", R"({"code":"settings.bad_key",)"},
      {"settings_set", R"({"key":"a"})",
       "invalid args `value` for command `settings_set`: command settings_set missing required key value"},
      {"upload_list", "{}", "[]"},
      {"upload_claim", R"({"recordingId":"r"})",
       "invalid args `session` for command `upload_claim`: command upload_claim missing required key session"},
      {"upload_requeue", R"({"recordingId":"r","session":"s","expectedState":"Pending","attempts":1})",
       "invalid args `expectedState` for command `upload_requeue`: "},
      {"upload_requeue", R"({"recordingId":"r","session":"s","expectedState":"failed","attempts":4294967296})",
       "invalid args `attempts` for command `upload_requeue`: "},
      {"upload_requeue", R"({"recordingId":"r","session":"s","expectedState":"failed","attempts":4294967295})",
       R"({"code":"offline.no_user",)"},
      {"upload_enqueue", R"({"recordingId":"missing"})", R"({"code":"store.not_found",)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command + " " + step.payload);
    // The queue's list is read on the blocking pool.
    Settlement s = call(step.command, step.payload, "main", step.command != "upload_list");
    const std::string got = s ? json::dump(*s) : rejected(s);
    // An expected text ending in ": " or "," is a prefix, which leaves the message after it open.
    // Others, such as "null" or "[]", must match whole.
    if (step.outcome.ends_with(": ") || step.outcome.ends_with(",")) {
      EXPECT_TRUE(got.starts_with(step.outcome)) << got;
    } else {
      EXPECT_EQ(got, step.outcome);
    }
  }
}

TEST(FrameCommandsNoStateTest, AMissingStateObjectIsReportedBeforeTheArguments) {
  Runtime runtime({.workers = 1, .blocking_threads = 1});
  InProcessApp app(runtime);
  // The payload lacks both `key` and `value` as well, so an error naming `store` shows that state
  // objects are looked up before arguments are read.
  auto s = app.call(command_table(), "settings_set", json::Value::object()).get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), json::Value("no state object is registered for field `store` of command `settings_set`"));
}

}  // namespace
}  // namespace mavren::app
