/*
 * Exercises the built context, its command authority and the start-up path with the real embedded
 * assets and grants. Most checks on the authority share one context, built on first use; the icon
 * and start-up tests build their own. Expected counts and texts are literal, so a change to the
 * permissions or window grants shows up here. The two death tests let start-up fail in a child
 * process and look at its exit status and message.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/log.h"
#include "config/web_assets.h"

namespace mavren::config {
namespace {

EmbeddedAssetTable assets() {
  auto table = embedded_web_assets();
  EXPECT_TRUE(table) << table.error();
  return *table;
}

// Built once, on the first call, and shared by the tests that only read it. What can still change
// inside is the authority's scope cache, so the order of those tests does not matter.
const AppContext& context() {
  static const AppContext c = [] {
    auto built = build_app_context(assets());
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }();
  return c;
}

// Log records of the context builder while `body` runs.
std::vector<std::string> warnings_while(const std::function<void()>& body) {
  // Keeps the last 16 records, and the pattern puts the level first, giving lines such as
  // "warning|text".
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l|%v");
  const auto log = logger("mavren_client_lib");
  // Removed again by pop_back, so the body must leave the sink list alone. spdlog does not lock
  // that list, so no other thread may use this logger meanwhile.
  log->sinks().push_back(sink);
  body();
  log->sinks().pop_back();
  return sink->last_formatted();
}

TEST(AppContext, Contents) {
  const AppContext& c = context();
  EXPECT_EQ(c.config.product_name, "Mavren.AI");
  EXPECT_TRUE(c.assets.read_asset("/index.html"));
  EXPECT_EQ(c.package_info.name, "Mavren.AI");
  EXPECT_EQ(c.package_info.version.major, 1u);
  EXPECT_EQ(c.package_info.version.minor, 0u);
  EXPECT_EQ(c.package_info.version.patch, 0u);
  EXPECT_EQ(c.package_info.version.pre_release, "");
  EXPECT_EQ(c.package_info.authors, "");
  EXPECT_EQ(c.package_info.description, "Mavren 桌面客户端");
  EXPECT_EQ(c.package_info.crate_name, "mavren-client");
  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  EXPECT_EQ(c.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
  EXPECT_TRUE(c.page_scripts.empty());

  const CommandAuthority& a = *c.authority;
  // These totals follow from the permission catalog and the window grants; adding a permission or
  // a grant means updating them, here and in the later tests that repeat 135.
  EXPECT_EQ(a.catalog().size(), 22u);
  EXPECT_EQ(a.allow_table().size(), 135u);
  EXPECT_TRUE(a.deny_table().empty());
  EXPECT_TRUE(a.global_scope_table().empty());
  EXPECT_FALSE(a.app_commands_checked());
  std::vector<std::uint64_t> refs;
  for (const auto& [ref, record] : a.scope_table()) {
    refs.push_back(ref);
    EXPECT_TRUE(record.deny.empty());
  }
  // Refs run from 1 to 6 without a gap. ScopesOfAdmittedCalls uses 7 as its dangling ref, so a
  // seventh scope record would break that test as well.
  EXPECT_EQ(refs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(a.scope_table().contains(0));
  EXPECT_FALSE(a.scope_table().contains(7));
  // Only window "main" holds scoped grants.
  for (const auto& [key, grants] : a.allow_table())
    for (const auto& grant : grants)
      if (grant.scope_ref) {
        EXPECT_EQ(grant.window_patterns.at(0).text(), "main") << key;
        EXPECT_TRUE(a.scope_table().contains(*grant.scope_ref)) << key;
      }
}

TEST(AppContext, JudgingPageCalls) {
  const CommandAuthority& a = *context().authority;
  using Kind = CommandAuthority::Verdict::Kind;
  const auto local = CallOrigin::local();
  // A loopback address still makes a remote origin here, which is why "recordings_list" is refused
  // from it although the same local call passes unchecked.
  const auto remote = CallOrigin::remote("http://127.0.0.1:8123/frame.html");
  struct Case {
    const char* name;
    const char* window;
    CallOrigin origin;
    Kind kind;
  } cases[] = {
      {"recordings_list", "main", local, Kind::app_command},
      {"widget_set_collapsed", "widget", local, Kind::app_command},
      {"recordings_list", "settings", local, Kind::app_command},
      {"no_such_command", "main", local, Kind::app_command},  // the dispatcher answers "not found"
      {"recordings_list", "main", remote, Kind::refused},
      {"plugin:window|start_dragging", "widget", local, Kind::plugin_command},
      {"plugin:window|close", "widget", local, Kind::refused},
      {"plugin:window|close", "settings", local, Kind::refused},
      {"plugin:event|listen", "main", remote, Kind::refused},
      {"plugin:updater|check", "main", local, Kind::refused},
  };
  for (const auto& c : cases) {
    // The window's label doubles as the label of its web view.
    auto verdict = a.judge_call(c.name, c.window, c.window, c.origin);
    EXPECT_EQ(verdict.kind, c.kind) << c.name << " from " << c.window;
    if (verdict.kind == Kind::refused) {
      EXPECT_EQ(verdict.refusal, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  auto maximized = a.judge_call("plugin:window|is_maximized", "main", "main", local);
  // Two grants admit this command in "main", and the verdict carries both rather than stopping at
  // the first.
  EXPECT_EQ(maximized.grants.size(), 2u);
}

TEST(AppContext, ScopesOfAdmittedCalls) {
  const CommandAuthority& a = *context().authority;
  // The same two steps a handler goes through: obtain the admitting grants, then turn them into a
  // scope.
  auto fetch = a.check_command_access("plugin:http|fetch", "main", "main", CallOrigin::local());
  ASSERT_TRUE(fetch);
  auto fetch_scope = a.command_scope("http", *fetch);
  ASSERT_TRUE(fetch_scope) << fetch_scope.error();
  EXPECT_TRUE(check_fetch_url(*fetch_scope, "https://api.example.com:8443/v1?q=1"));
  // Plain http is outside the fetch scope but inside the opener scope tested below, so the two
  // groups do not share their patterns.
  EXPECT_EQ(check_fetch_url(*fetch_scope, "http://api.example.com/").error(),
            "url not allowed on the configured scope: http://api.example.com/");

  auto open = a.check_command_access("plugin:opener|open_url", "main", "main", CallOrigin::local());
  ASSERT_TRUE(open);
  auto open_scope = a.command_scope("opener", *open);
  ASSERT_TRUE(open_scope);
  EXPECT_TRUE(check_open_url(*open_scope, "http://example.com/"));
  EXPECT_TRUE(check_open_url(*open_scope, "https://example.com/"));
  EXPECT_EQ(check_open_url(*open_scope, "mailto:a@example.com").error(), "Not allowed to open url mailto:a@example.com");
  EXPECT_EQ(check_open_url(*open_scope, "tel:10086").error(), "Not allowed to open url tel:10086");

  // Asked twice, from the cache the second time: the same answer.
  auto again = a.command_scope("http", *fetch);
  ASSERT_TRUE(again);
  // Still 2 patterns: each call joins into a new scope, so a repeated call does not pile patterns
  // up in the cached one.
  EXPECT_EQ(again->allow.size(), 2u);

  AccessGrant dangling;
  dangling.scope_ref = 7;
  EXPECT_EQ(a.command_scope("http", std::vector{dangling}).error(), "missing command scope for key 7");
  // No scope at all admits nothing.
  auto none = a.command_scope("http", {});
  // An empty list of grants is a success with an empty scope, not an error; the refusal comes only
  // when a URL is judged.
  ASSERT_TRUE(none);
  EXPECT_FALSE(check_fetch_url(*none, "https://example.com/"));
}

TEST(AppContext, MissingIconIsAWarningNotAFailure) {
  // One icon is empty, the other breaks off after the first four bytes of the PNG signature, so
  // decoding fails on both no data and truncated data.
  for (std::vector<std::uint8_t> icon : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}}) {
    std::optional<expected<AppContext, std::string>> built;
    auto lines = warnings_while([&] { built = build_app_context(assets(), icon); });
    ASSERT_TRUE(*built) << built->error();
    EXPECT_FALSE((*built)->default_window_icon);
    EXPECT_EQ((*built)->authority->allow_table().size(), 135u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning|" + std::string(kIconWarning))) << lines[0];
    // 8 is the length of "warning|"; anything beyond the prefix and the fixed text is the
    // decoder's reason.
    EXPECT_GT(lines[0].size(), 8 + kIconWarning.size()) << "the reason follows the text";
  }
  EXPECT_TRUE(warnings_while([] { (void)build_app_context(assets()); }).empty());
}

TEST(AppContext, DecodesTheBuiltInIcon) {
  auto icon = decode_png(window_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  // Rows follow one another without padding, 4 bytes a pixel: (4, 16) in a 32-pixel-wide image
  // starts at (16 * 32 + 4) * 4 = 2064. Index 2 is blue and index 3 is alpha.
  auto pixel = [&](int x, int y) { return &icon->rgba[(y * icon->width + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0) << "the corner is transparent";
  EXPECT_EQ(pixel(4, 16)[3], 255);
  EXPECT_EQ(pixel(4, 16)[2], 0xeb);
}

TEST(AppContext, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {{"1.0.0", true, 1, 0, 0, "", ""},
               {"10.20.30-rc.1+build.5", true, 10, 20, 30, "rc.1", "build.5"},
               {"0.0.1+x", true, 0, 0, 1, "", "x"},
               {"1.0", false, 0, 0, 0, "", ""},
               {"1.0.0.0", false, 0, 0, 0, "", ""},
               {"01.0.0", false, 0, 0, 0, "", ""},
               {"1.0.0-", false, 0, 0, 0, "", ""},
               {"1.0.0-a..b", false, 0, 0, 0, "", ""},
               {"v1.0.0", false, 0, 0, 0, "", ""},
               {"", false, 0, 0, 0, "", ""}};
  for (const auto& c : cases) {
    auto v = SemanticVersion::parse(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    // For the rejected texts only the refusal is checked; the zeros in their rows are never
    // compared.
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build_metadata, c.build);
  }
}

TEST(AppContext, TheContextThreadHasAn8MiBStackAndRunsOnce) {
  std::atomic<int> runs = 0;
  std::size_t stack = 0;
  std::thread::id where;
  ASSERT_TRUE(run_on_context_thread([&] {
    ++runs;
    where = std::this_thread::get_id();
    pthread_attr_t attr;
    // A failing ASSERT returns from the lambda only, so the test itself goes on to the checks
    // below.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  // Plain variables are enough for `stack` and `where`, because run_on_context_thread has joined
  // the thread before they are read.
  EXPECT_EQ(runs, 1);
  EXPECT_NE(where, std::this_thread::get_id());
  // At least, not exactly: the system may grant more than was asked for.
  EXPECT_GE(stack, kContextStackBytes);

  // The start-up path builds once, on that thread.
  std::atomic<int> builds = 0;
  std::thread::id built_on;
  // The builder stands in for the default one to record where it runs, then does the real build,
  // so the result can be checked as a full context.
  AppContext built = create_app_context(assets(), [&](EmbeddedAssetTable table) {
    ++builds;
    built_on = std::this_thread::get_id();
    return build_app_context(table);
  });
  EXPECT_EQ(builds, 1);
  EXPECT_NE(built_on, std::this_thread::get_id());
  EXPECT_EQ(built.authority->allow_table().size(), 135u);
}

void start_with_failing_builder() {
  // The return type is spelled out because the body returns only the error, from which the
  // lambda's type could not be deduced as expected<AppContext, std::string>.
  create_app_context(assets(), [](EmbeddedAssetTable) -> expected<AppContext, std::string> {
    return make_unexpected(std::string("bad label pattern"));
  });
}

void start_without_room_for_a_thread() {
  // Room for what is mapped already, not for another 8 MiB stack.
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  // The first number in statm is the total mapped size in pages, hence the multiplication by the
  // page size below.
  statm >> pages;
  // The 2 MiB on top leave some room for ordinary allocations but not for the 8 MiB stack, so
  // creating the thread fails. The body never runs, and start-up ends with its thread message.
  rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + 2 * 1024 * 1024;
  rlimit r{limit, limit};
  setrlimit(RLIMIT_AS, &r);
  create_app_context(assets());
}

TEST(AppContextDeathTest, AFailedBuildEndsStartUpWithStatus101) {
  // The statement runs in a child process, so std::exit does not end the test program. The text is
  // matched as a regular expression against the child's standard error.
  EXPECT_EXIT(start_with_failing_builder(), ::testing::ExitedWithCode(101),
              "the generated context failed during its creation: bad label pattern");
}

TEST(AppContextDeathTest, NoThreadEndsStartUpWithStatus101) {
  // The lowered address-space limit also stays in the child; set in the test process itself, it
  // would starve whatever runs after it.
  EXPECT_EXIT(start_without_room_for_a_thread(), ::testing::ExitedWithCode(101),
              "unable to create thread with 8MiB stack");
}

}  // namespace
}  // namespace mavren::config
