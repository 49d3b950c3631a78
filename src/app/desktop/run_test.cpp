/*
 * Tests the deep-link log, the announcing of deep links and a restart that fails. The log tests go
 * through a real file: logging is pointed at a temporary folder, the payload is logged, and the
 * lines are read back after logging has been set up anew. The announcing test uses an in-process
 * application that records its events, while the restart test builds a GtkApp and checks that its
 * runtime still takes work.
 */
#include "app/desktop/run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/frame/in_process_app.h"
#include "app/desktop/gtk_app.h"
#include "common/log.h"
#include "config/web_assets.h"

namespace mavren::app {
namespace {
namespace fs = std::filesystem;

// The lines that log_deep_links writes for `payload`.
std::vector<std::string> logged_for(std::string_view payload) {
  // mkdtemp writes the folder's real name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/mavren-log-XXXXXX";
  fs::path folder = mkdtemp(pattern);
  LogOptions options;
  options.console = false;
  options.file = folder / "client.log";
  init_logging(options);
  log_deep_links(payload);
  init_logging(LogOptions{});  // closes the file
  std::ifstream in(folder / "client.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The text after "] " is what is compared: "[info] [mavren_client_lib] 收到深链:x" yields
    // "收到深链:x", since `at` is the position of the bracket and two characters are skipped.
    auto at = line.find("] 收到深链:");
    EXPECT_NE(line.find("[info] [mavren_client_lib] "), std::string::npos) << line;
    if (at != std::string::npos) lines.push_back(line.substr(at + 2));
  }
  fs::remove_all(folder);
  return lines;
}

TEST(LogDeepLinks, LogsSchemeHostAndPathOfEachAddressInOrder) {
  struct Case {
    const char* payload;
    std::vector<std::string> lines;
  } cases[] = {
      {R"(["mavren://auth/callback?code=secret#x", "mavren://b/c/d"])",
       {"收到深链:mavren://auth/callback", "收到深链:mavren://b/c/d"}},
      {R"(["mavren:///no-host"])", {"收到深链:mavren:///no-host"}},
      {R"([])", {}},
      {R"(["mavren://a", "not an address"])", {}},  // one bad entry: the payload is no list of addresses
      {R"("mavren://a")", {}},
      {R"({"url": "mavren://a"})", {}},
      {R"([1])", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(logged_for(c.payload), c.lines) << c.payload;
}

TEST(DeepLinks, AnnouncesTheSchemesAddressesToListenersAndPages) {
  Runtime runtime;
  InProcessApp app(runtime);
  DeepLinks links("mavren");
  std::vector<std::string> heard;
  links.listen([&](std::string_view payload) { heard.emplace_back(payload); });

  // Neither the program's path nor a flag is an address of the scheme, so there must be no
  // announcement, not even an empty list.
  links.handle_cli_arguments(app, {"/usr/bin/mavren-client", "--hidden"});
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(app.events().empty());

  // The https address is dropped and the two remaining ones arrive as one payload, in their order
  // on the command line.
  links.handle_cli_arguments(app, {"/usr/bin/mavren-client", "mavren://a/b?c=1", "https://x.org", "mavren://d"});
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["mavren://a/b?c=1","mavren://d"])"}));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].window, std::nullopt);  // every page
  EXPECT_EQ(app.events()[0].name, "deep-link://new-url");
  EXPECT_EQ(app.events()[0].payload, json::Value::parse(R"(["mavren://a/b?c=1","mavren://d"])"));
}

TEST(GtkAppRestart, ARestartThatCannotStartTheProgramLeavesTheClientAnswering) {
  // With a single thread of each kind, no spare one could hide a thread that the failed restart
  // had stopped.
  Runtime runtime{{.workers = 1, .blocking_threads = 1}};
  // The kernel takes no single argument this long, so the new program cannot start.
  auto assets = config::embedded_web_assets();
  ASSERT_TRUE(assets.has_value()) << assets.error();
  auto context = config::build_app_context(*assets);
  ASSERT_TRUE(context.has_value()) << context.error();
  // The second argument is 262144 characters long.
  GtkApp app(runtime, std::move(*context), {"mavren-client", std::string(256 * 1024, 'x')}, false);
  app.restart();
  std::promise<void> worker, blocking;
  runtime.spawn([&] { worker.set_value(); });
  // The promise is set only when the job's result arrives, so a job that was cancelled fails the
  // test as well.
  runtime.spawn_blocking([] { return 0; }, [&](Joined<int> joined) {
    if (joined) blocking.set_value();
  });
  // The wait is bounded, so a runtime that no longer runs tasks shows up as a failed expectation.
  EXPECT_EQ(worker.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(blocking.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace mavren::app
