// The dispatcher and the generic decoder, through a table of rows shaped like the application's commands,
// on a real runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/frame/blocking.h"
#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/frame/permission.h"

namespace mavren::app {
namespace {

using namespace std::chrono_literals;

struct Store {};         // stands in for a registered state object
struct Unregistered {};  // a state object nobody registered

// Blocking work of the asynchronous test rows, steered by the id: "panic" throws with a text, "silent"
// throws without one, "wait" waits for the gate, anything else is answered at once.
struct Gate {
  std::promise<void> open;
  // Initialised from open, so it must stay declared after it. The shared form lets several jobs
  // wait on the same gate, which a plain future does not support.
  std::shared_future<void> opened = open.get_future().share();
};

// Body shared by the rows recordings_get and recording_stop, which differ only in the code they
// pass for a failed job. The id is taken by value so that it lives in the coroutine across the
// suspension; app and the text behind code are only referred to and must outlive the call.
asio::awaitable<expected<json::Value, CommandError>> get_recording(AppHandle& app, std::string id,
                                                                   std::string_view code) {
  auto job = [id, gate = app.states().get<Gate>()]() -> json::Value {
    // The inner quotes matter: the expected join message shows them escaped, each with a backslash
    // in front.
    if (id == "panic") throw std::runtime_error(R"(boom "x")");
    // An int is not a std::exception, so there is no text to report and the join message ends
    // after the word panicked.
    if (id == "silent") throw 7;
    if (id == "wait") gate->opened.wait();
    return json::Value(id);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job), code);
}

// Builds rows under real command names with tiny handlers, many of which echo their argument so
// that a test sees what the decoder produced. The readers after each handler stand in the order of
// its parameters, which is also the order in which failures are found.
CommandTable test_table() {
  CommandTable t;
  // A json::Value argument accepts whatever is there, null included, but the key must be present:
  // {"key":"a","value":null} is echoed, while {"key":"a"} is rejected for value.
  t.add(sync_command(
      "settings_set",
      [](Store&, std::string key, json::Value value) { return json::object({{"key", key}, {"value", value}}); },
      state<Store>("store"), arg<std::string>("key"), arg<json::Value>("value")));
  // Takes the state as a shared_ptr where the row above takes a reference; state<Store> serves
  // both. The nested return type has three outcomes: an error rejects, an empty optional answers
  // null, and a text answers itself.
  t.add(sync_command(
      "settings_get",
      [](std::shared_ptr<Store>, const std::string& key) -> expected<std::optional<std::string>, CommandError> {
        if (key == "bad key") return unexpected(CommandError::make("settings.bad_key", "设置键无效"));
        if (key == "none") return std::nullopt;
        return key;
      },
      state<Store>("store"), arg<std::string>("key")));
  // A handler without a result answers null, and with no reader for the payload even raw bytes or
  // a bare string are accepted.
  t.add(sync_command("shell_show_main", [](AppHandle&) {}, app()));
  t.add(sync_command(
      "upload_update",
      [](Store&, std::string, std::optional<std::string> session) -> expected<void, CommandError> {
        // An empty optional never equals a text, so a call without session passes this check and
        // answers null.
        if (session == "stale") return unexpected(CommandError::make("offline.stale_session", "离线会话已切换"));
        return {};
      },
      state<Store>("store"), arg<std::string>("recordingId"), arg<std::optional<std::string>>("session")));
  t.add(sync_command("upload_requeue", [](std::uint32_t n) { return n; }, arg<std::uint32_t>("attempts")));
  t.add(sync_command("audio_cache_set_limit", [](std::uint64_t n) { return n; }, arg<std::uint64_t>("limitBytes")));
  t.add(sync_command("outbox_complete", [](std::int64_t n) { return n; }, arg<std::int64_t>("seq")));
  t.add(sync_command("search_query", [](std::optional<std::uint64_t> n) { return n; },
                     arg<std::optional<std::uint64_t>>("limit")));
  t.add(sync_command("widget_set_collapsed", [](bool b) { return b; }, arg<bool>("collapsed")));
  t.add(sync_command("permission_open_settings", [](audio::PermissionKind k) { return k; },
                     arg<audio::PermissionKind>("kind")));
  // The fixture registers no Unregistered object, so the call is rejected before this handler
  // runs.
  t.add(sync_command("recording_pause", [](Unregistered&, std::string) {}, state<Unregistered>("state"),
                     arg<std::string>("id")));
  t.add(sync_command("configure_user_agent", [](const Window& w, std::string base) { return w.label() + base; },
                     window(), arg<std::string>("base")));
  t.add(async_command(
      "recordings_get",
      [](AppHandle& app, std::string id) { return get_recording(app, std::move(id), kJoinCode); }, app(),
      arg<std::string>("id")));
  t.add(async_command(
      "recording_stop",
      [](AppHandle& app, std::string id) { return get_recording(app, std::move(id), kRecordingJoinCode); },
      app(), arg<std::string>("id")));
  // An asynchronous row may also return a plain value instead of an awaitable.
  t.add(async_command("outbox_count", [](Store&) { return std::int64_t{3}; }, state<Store>("state")));
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  t.add(sync_command("shell_open_logs", [](AppHandle&) -> int { throw std::runtime_error("no log folder"); }, app()));
  t.add(async_command("media_ffmpeg_remove", [](AppHandle&) -> int { throw std::runtime_error("gone"); }, app()));
  return t;
}

// Gives each test a fresh runtime, application and row table, with Store and the gate registered
// as states. Tests go through call_sync() or call_async(), or use table.invoke() directly when
// they need to watch the callback.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    app.states().manage(std::make_shared<Store>());
    app.states().manage(gate);
  }

  // A synchronous call: answered before the dispatcher returns.
  Settlement call_sync(const std::string& command, const std::string& payload,
                       std::optional<std::string> window_label = "main") {
    // Starts out with a byte body, which stays in place for the marker BYTES; any other text
    // replaces it with parsed JSON.
    Invocation invocation{command, RawBytes{{1, 2, 3}}, std::move(window_label)};
    if (payload != "BYTES") invocation.payload = json::parse(payload).value();
    auto answer = app.call(table, std::move(invocation));
    // A zero wait only asks whether the answer is already there, which is what sets a synchronous
    // row apart. The check does not end the test, so get() would still block for a late answer.
    EXPECT_EQ(answer.wait_for(0s), std::future_status::ready) << command << " " << payload;
    return answer.get();
  }

  std::future<Settlement> call_async(const std::string& command, const std::string& payload) {
    return app.call(table, command, json::parse(payload).value());
  }

  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  // The `wait` job holds one blocking thread while the other serves `quick`. With a single one,
  // the overtaking test would hang at answered(3).
  Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  // Built from runtime, which therefore has to be declared first and is destroyed later.
  InProcessApp app{runtime};
  CommandTable table = test_table();
};

// Strings come out bare, without JSON quotes, and anything else as JSON text, so a plain rejection
// and an object with code and message can both be compared with one expected string.
std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

// Reading stops at the first bad argument. For upload_update, {"session":5} has two faults, yet
// only the missing recordingId is reported because its reader stands first.
TEST_F(CommandTest, ParametersAreTakenInOrderAndOnlyTheFirstFailureIsReported) {
  struct Case {
    std::string command;
    std::string payload;  // JSON text, or BYTES for a raw byte body
    std::string answer;   // what the call resolves with (JSON text), empty when it is rejected
    std::string error;    // the rejection text; ending in ": " when the reader's reason follows
  };
  const std::string settings_set_key = "invalid args `key` for command `settings_set`: ";
  // Some results are easy to misjudge: an array counts as lacking the key, the last of two equal
  // keys wins, and a number written with a fraction or exponent is refused for an integer even
  // when it is whole, so 1e2 and 2.0 fail. The integer cases sit on both sides of the limits:
  // 4294967295 passes as u32 and 4294967296 does not.
  const std::vector<Case> cases = {
      {"settings_set", "{}", "", settings_set_key + "command settings_set missing required key key"},
      {"settings_set", R"({"value":1})", "", settings_set_key + "command settings_set missing required key key"},
      {"settings_set", "[1,2]", "", settings_set_key + "command settings_set missing required key key"},
      {"settings_set", R"({"key":5})", "", settings_set_key},
      {"settings_set", R"({"key":"a"})", "",
       "invalid args `value` for command `settings_set`: command settings_set missing required key value"},
      {"settings_set", R"({"key":"a","value":null})", R"({"key":"a","value":null})", ""},
      {"settings_set", R"({"extra":[],"value":{"b":[1]},"key":"a"})", R"({"key":"a","value":{"b":[1]}})", ""},
      {"settings_set", R"({"key":"a","key":"b","value":0})", R"({"key":"b","value":0})", ""},
      {"settings_set", "BYTES", "",
       settings_set_key + "command settings_set expected a value for key key but the IPC call used a bytes payload"},
      {"settings_get", "BYTES", "",
       "invalid args `key` for command `settings_get`: command settings_get expected a value for key key but the "
       "IPC call used a bytes payload"},
      {"shell_show_main", "BYTES", "null", ""},
      {"shell_show_main", R"("anything")", "null", ""},
      // A missing state object is reported before the JSON argument behind it.
      {"recording_pause", "{}", "", "no state object is registered for field `state` of command `recording_pause`"},
      // Optional text: absent and null give none.
      {"upload_update", R"({"recordingId":"r"})", "null", ""},
      {"upload_update", R"({"recordingId":"r","session":null})", "null", ""},
      {"upload_update", R"({"recordingId":"r","session":5})", "", "invalid args `session` for command `upload_update`: "},
      {"upload_update", R"({"session":5})", "",
       "invalid args `recordingId` for command `upload_update`: command upload_update missing required key recordingId"},
      // u32
      {"upload_requeue", R"({"attempts":0})", "0", ""},
      {"upload_requeue", R"({"attempts":4294967295})", "4294967295", ""},
      {"upload_requeue", R"({"attempts":-1})", "", "invalid args `attempts` for command `upload_requeue`: "},
      {"upload_requeue", R"({"attempts":4294967296})", "", "invalid args `attempts` for command `upload_requeue`: "},
      {"upload_requeue", R"({"attempts":3.5})", "", "invalid args `attempts` for command `upload_requeue`: "},
      {"upload_requeue", R"({"attempts":1e2})", "", "invalid args `attempts` for command `upload_requeue`: "},
      {"upload_requeue", R"({"attempts":"1"})", "", "invalid args `attempts` for command `upload_requeue`: "},
      {"upload_requeue", R"({"attempts":null})", "", "invalid args `attempts` for command `upload_requeue`: "},
      // u64
      {"audio_cache_set_limit", R"({"limitBytes":18446744073709551615})", "18446744073709551615", ""},
      {"audio_cache_set_limit", R"({"limitBytes":18446744073709551616})", "",
       "invalid args `limitBytes` for command `audio_cache_set_limit`: "},
      {"audio_cache_set_limit", R"({"limitBytes":-1})", "", "invalid args `limitBytes` for command `audio_cache_set_limit`: "},
      {"audio_cache_set_limit", R"({"limitBytes":2.0})", "", "invalid args `limitBytes` for command `audio_cache_set_limit`: "},
      // i64
      {"outbox_complete", R"({"seq":-9223372036854775808})", "-9223372036854775808", ""},
      {"outbox_complete", R"({"seq":9223372036854775807})", "9223372036854775807", ""},
      {"outbox_complete", R"({"seq":9223372036854775808})", "", "invalid args `seq` for command `outbox_complete`: "},
      {"outbox_complete", R"({"seq":1.5})", "", "invalid args `seq` for command `outbox_complete`: "},
      // optional u64
      {"search_query", "{}", "null", ""},
      {"search_query", R"({"limit":null})", "null", ""},
      {"search_query", R"({"limit":18446744073709551615})", "18446744073709551615", ""},
      {"search_query", R"({"limit":-1})", "", "invalid args `limit` for command `search_query`: "},
      // boolean
      {"widget_set_collapsed", R"({"collapsed":true})", "true", ""},
      {"widget_set_collapsed", R"({"collapsed":"true"})", "", "invalid args `collapsed` for command `widget_set_collapsed`: "},
      {"widget_set_collapsed", R"({"collapsed":1})", "", "invalid args `collapsed` for command `widget_set_collapsed`: "},
      // enumeration
      {"permission_open_settings", R"({"kind":"system_audio"})", R"("system_audio")", ""},
      {"permission_open_settings", R"({"kind":{"microphone":null}})", R"("microphone")", ""},
      {"permission_open_settings", R"({"kind":"Microphone"})", "",
       "invalid args `kind` for command `permission_open_settings`: unknown variant `Microphone`, expected "
       "`microphone` or `system_audio`"},
      {"permission_open_settings", R"({"kind":"camera"})", "", "invalid args `kind` for command `permission_open_settings`: "},
      // answers
      {"settings_get", R"({"key":"none"})", "null", ""},
      {"settings_get", R"({"key":"k"})", R"("k")", ""},
      {"settings_get", R"({"key":"bad key"})", "", R"({"code":"settings.bad_key","message":"设置键无效"})"},
      {"upload_update", R"({"recordingId":"r","session":"stale"})", "",
       R"({"code":"offline.stale_session","message":"离线会话已切换"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    Settlement s = call_sync(c.command, c.payload);
    // An empty error text marks a case that must resolve; the rejection checks below are then
    // skipped.
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << text_of(s.error());
      EXPECT_EQ(json::dump(*s), c.answer);
      continue;
    }
    ASSERT_FALSE(s.has_value()) << json::dump(*s);
    const std::string got = text_of(s.error());
    // A trailing colon and blank mark an open-ended expectation: the prefix must match and at
    // least one more character must follow, so a rejection without a reason fails. Other texts
    // must match exactly.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << got;
      EXPECT_TRUE(s.error().is_string()) << "parameter failures are plain strings";
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

TEST_F(CommandTest, TheWindowParameterNeedsAWindowsWebView) {
  auto from_widget = call_sync("configure_user_agent", R"({"base":"/ua"})", "widget");
  ASSERT_TRUE(from_widget.has_value());
  EXPECT_EQ(*from_widget, json::Value("widget/ua"));
  // Without a label there is no window to hand over, so the call is rejected although its JSON
  // argument is valid.
  auto no_window = call_sync("configure_user_agent", R"({"base":"/ua"})", std::nullopt);
  ASSERT_FALSE(no_window.has_value());
  EXPECT_EQ(no_window.error(), json::Value(not_window_text()));
}

// Names match by exact case: Settings_set is unknown although settings_set has a row.
TEST_F(CommandTest, AnUnknownNameIsAnsweredNotFoundAndRunsNothing) {
  std::vector<Settlement> answers;
  // The result tells whether a row matched, but the callback is answered even when none did. The
  // vector is read straight afterwards, so that answer must have come before invoke() returned.
  bool matched = table.invoke(app, Invocation{"Settings_set", json::Value::object(), "main"},
                              [&](Settlement s) { answers.push_back(std::move(s)); });
  EXPECT_FALSE(matched);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], Settlement(unexpected(json::Value("Command Settings_set not found"))));
}

// The task number varies, so it is matched as digits, and the anchors rule out text before or
// after. The argument is regular expression source, so a literal backslash is written there as
// two.
std::string join_message_pattern(const std::string& rest) { return R"(^task [0-9]+ )" + rest + "$"; }

// Follows a throw from the blocking job to the answer. The code depends on the row, join for
// recordings_get and recording.join for recording_stop, while the message has the same form for
// both.
TEST_F(CommandTest, AFailedBlockingJobAnswersTheCommandsJoinCode) {
  struct Case {
    std::string command, id, code, message_pattern;
  };
  const std::vector<Case> cases = {
      {"recordings_get", "panic", "join", join_message_pattern(R"(panicked with message "boom \\"x\\"")")},
      {"recordings_get", "silent", "join", join_message_pattern("panicked")},
      {"recording_stop", "panic", "recording.join", join_message_pattern(R"(panicked with message "boom \\"x\\"")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.id);
    Settlement s = call_async(c.command, json::dump(json::object({{"id", c.id}}))).get();
    ASSERT_FALSE(s.has_value());
    ASSERT_TRUE(s.error().is_object());
    EXPECT_EQ(s.error()["code"], c.code);
    EXPECT_TRUE(std::regex_match(s.error()["message"].get<std::string>(), std::regex(c.message_pattern)))
        << s.error()["message"];
  }
  // A job spawned once the runtime has shut down is cancelled.
  runtime.shutdown();
  // Carries the answer out of the callback whichever thread runs it; the get() below waits for it,
  // so the promise is still alive when it is set.
  std::promise<Settlement> late;
  runtime.spawn_blocking([] { return 1; }, [&](Joined<int> r) {
    late.set_value(unexpected(json::write(join_error(r.error(), kJoinCode))));
  });
  auto cancelled = late.get_future().get();
  EXPECT_TRUE(std::regex_match(cancelled.error()["message"].get<std::string>(),
                               std::regex(join_message_pattern("was cancelled"))));
}

TEST_F(CommandTest, AsynchronousCallsAreAnsweredFromWorkersInNoFixedOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  // Makes a callback tagged with a name. The name is copied because it is gone once record()
  // returns; the rest is captured by reference, so those locals must live until the last answer
  // has arrived.
  auto record = [&](std::string who) {
    return [&, who](Settlement s) {
      std::lock_guard lock(mutex);
      order.push_back(who + "=" + (s ? json::dump(*s) : text_of(s.error())));
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  };
  // Blocks until at least n answers are in. The condition is tested under the lock before waiting,
  // so an answer that came earlier is not missed.
  auto answered = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return order.size() >= n; });
  };
  // The first call waits on its blocking job; the later ones overtake it.
  EXPECT_TRUE(table.invoke(app, Invocation{"recordings_get", json::object({{"id", "wait"}}), "main"}, record("first")));
  EXPECT_TRUE(table.invoke(app, Invocation{"recordings_get", json::object({{"id", "quick"}}), "main"}, record("second")));
  EXPECT_TRUE(table.invoke(app, Invocation{"recordings_get", json::Value::object(), "main"}, record("third")));
  EXPECT_TRUE(table.invoke(app, Invocation{"outbox_count", json::Value::object(), "main"}, record("fourth")));
  // Has to come before the gate opens: three answers while the first call is still held show that
  // it does not block the others.
  answered(3);
  gate->open.set_value();
  answered(4);
  runtime.shutdown();  // no answer comes after this, and none came twice
  // No lock from here on, since after the shutdown no callback touches these vectors.
  ASSERT_EQ(order.size(), 4u);
  // The three overtaking calls may finish in any order, so they are sorted before comparing; only
  // the place of the held call is fixed.
  std::vector<std::string> overtaking(order.begin(), order.begin() + 3);
  std::sort(overtaking.begin(), overtaking.end());
  EXPECT_EQ(overtaking, (std::vector<std::string>{
                            "fourth=3", "second=\"quick\"",
                            "third=invalid args `id` for command `recordings_get`: command recordings_get missing "
                            "required key id"}));
  EXPECT_EQ(order[3], "first=\"wait\"");
  // This includes the third call, whose rejection for the missing id also comes from a runtime
  // thread because its row is asynchronous.
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id()) << "answered from a runtime thread";
}

// Covers a throw in the handler itself, not in a blocking job. Both modes answer a plain string
// made of the command name and the exception's text, with no join code.
TEST_F(CommandTest, AHandlerThatThrowsRejectsItsCallInsteadOfLeavingItPending) {
  EXPECT_EQ(call_sync("shell_open_logs", "{}"),
            Settlement(unexpected(json::Value("command shell_open_logs failed: no log folder"))));
  EXPECT_EQ(call_async("media_ffmpeg_remove", "{}").get(),
            Settlement(unexpected(json::Value("command media_ffmpeg_remove failed: gone"))));
}

// write_text() gives JSON text, so each expected value includes its quotes.
TEST(PermissionJsonTest, StatusesAreBareStrings) {
  const std::vector<std::pair<audio::PermissionStatus, std::string>> cases = {
      {audio::PermissionStatus::granted, R"("granted")"},
      {audio::PermissionStatus::denied, R"("denied")"},
      {audio::PermissionStatus::not_determined, R"("not_determined")"},
      {audio::PermissionStatus::unsupported, R"("unsupported")"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(json::write_text(status), text);
}

}  // namespace
}  // namespace mavren::app
