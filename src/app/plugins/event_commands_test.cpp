// Events a page sends to the pages, and the page callbacks registered to receive them.
#include "app/plugins/plugin_fixture.h"

namespace mavren::app::testing {
namespace {

class EventTest : public PluginTest {};

// Runs each form of target through the command and compares what the app recorded: the window, the
// name and the payload.
TEST_F(EventTest, EmitReachesTheTargetedPages) {
  struct Case {
    const char* command;
    json::Value args;
    // For the App row this is not compared, since nothing is delivered.
    std::optional<std::string> window;  // none: every window
    bool delivered;
  } cases[] = {
      {"plugin:event|emit", {{"event", "note/saved"}, {"payload", {{"id", 7}}}}, std::nullopt, true},
      {"plugin:event|emit_to", {{"target", "widget"}, {"event", "a:b"}, {"payload", 1}}, "widget", true},
      {"plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "main"}}}, {"event", "x"}, {"payload", 2}},
       "main", true},
      {"plugin:event|emit_to", {{"target", {{"kind", "Any"}}}, {"event", "x"}, {"payload", 3}}, std::nullopt, true},
      {"plugin:event|emit_to", {{"target", {{"kind", "App"}}}, {"event", "x"}, {"payload", 4}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.args));
    // Events pile up in app_ across the cases, so each case is judged by growth: one more when
    // delivered, none for App.
    const std::size_t before = app_.events().size();
    EXPECT_EQ(call(c.command, c.args), Settlement(nullptr));
    auto events = app_.events();
    ASSERT_EQ(events.size(), before + (c.delivered ? 1 : 0));
    // Without a delivery, back() would still be the event of an earlier case.
    if (!c.delivered) continue;
    EXPECT_EQ(events.back().window, c.window);
    EXPECT_EQ(events.back().name, c.args["event"]);
    EXPECT_EQ(events.back().payload, c.args["payload"]);
  }
  // Without a payload the pages get null.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "bare"}}), Settlement(nullptr));
  // The handler turns a missing payload into null with value_or, so the event carries a null
  // payload.
  EXPECT_EQ(app_.events().back().payload, nullptr);
}

// The rows cover a forbidden character, an empty name, a kind that needs a label but has none, an
// unknown kind, a target that is neither string nor object, and a listen with a dot in its name.
TEST_F(EventTest, BadNamesAndTargetsAreRefusedAndSendNothing) {
  const std::pair<const char*, json::Value> cases[] = {
      {"plugin:event|emit", {{"event", "has space"}}},
      {"plugin:event|emit", {{"event", ""}}},
      {"plugin:event|emit_to", {{"target", {{"kind", "Window"}}}, {"event", "x"}}},
      {"plugin:event|emit_to", {{"target", {{"kind", "Elsewhere"}, {"label", "main"}}}, {"event", "x"}}},
      {"plugin:event|emit_to", {{"target", 5}, {"event", "x"}}},
      {"plugin:event|listen", {{"event", "a.b"}, {"handler", 3}}},
  };
  for (const auto& [command, args] : cases) {
    Settlement answer = call(command, args);
    ASSERT_FALSE(answer) << json::dump(args);
    // Either code passes, because the table does not say which check should refuse a row.
    EXPECT_TRUE(answer.error()["code"] == "event.invalid_name" || answer.error()["code"] == "event.invalid_target")
        << json::dump(answer.error());
  }
  EXPECT_TRUE(app_.events().empty());
  // The refused listen must leave no entry behind: the name is checked before the registry is
  // touched.
  EXPECT_TRUE(listeners_->of("a.b").empty());
}

// Two windows listen for the same event, which shows that registrations are kept apart by window
// as well as by id.
TEST_F(EventTest, ListenRegistersTheCallingPagesCallbackUntilUnlisten) {
  Settlement first = call("plugin:event|listen", {{"event", "saved"}, {"handler", 41}}, "main");
  Settlement second = call("plugin:event|listen", {{"event", "saved"}, {"handler", 42}}, "widget");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const auto id = first->get<std::uint32_t>();
  // Both windows draw from one counter, so the second id is the first plus one, and the list keeps
  // the order of registration.
  EXPECT_EQ(listeners_->of("saved"),
            (std::vector<EventListeners::Listener>{{"main", "saved", 41, id}, {"widget", "saved", 42, id + 1}}));
  EXPECT_EQ(listeners_->of("saved", "widget").size(), 1u);
  // Another window cannot remove main's registration; main can.
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "saved"}, {"eventId", id}}, "widget"), Settlement(nullptr));
  // The widget's attempt was answered with null just like a successful removal, so only the
  // registry can show that main's entry survived.
  EXPECT_EQ(listeners_->of("saved", "main").size(), 1u);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "saved"}, {"eventId", id}}, "main"), Settlement(nullptr));
  EXPECT_TRUE(listeners_->of("saved", "main").empty());
  // Removing main's entry leaves the widget's in place.
  EXPECT_EQ(listeners_->of("saved", "widget").size(), 1u);
}

}  // namespace
}  // namespace mavren::app::testing
