#include "app/cloud/net_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/frame/in_process_app.h"
#include "net/testing/loopback_server.h"

namespace mavren::app {
namespace {

// Runs one loop over a scripted list of probe results; the loop ends when the script runs out.
struct Scripted {
  std::vector<ProbeResult> results;
  std::vector<int> waits;                 // seconds asked of the waiter
  std::vector<std::string> events;        // "online" / "offline" / "unresolved"
};

Scripted run_results(NetState& state, std::vector<ProbeResult> results) {
  Scripted s;
  s.results = std::move(results);
  std::size_t next = 0;
  const std::uint64_t generation = ++state.generation;
  ProbeHooks hooks;
  hooks.probe = [&] {
    ProbeResult r = s.results[next++];
    if (next == s.results.size()) ++state.generation;  // the next round ends the loop
    return r;
  };
  hooks.wait = [&](std::chrono::seconds d) {
    s.waits.push_back(static_cast<int>(d.count()));
    return true;
  };
  hooks.emit = [&](const json::Value& p) {
    EXPECT_EQ(p["known"], true);
    s.events.push_back(p["online"].get<bool>() ? "online" : p["unresolved"].get<bool>() ? "unresolved" : "offline");
  };
  net_probe_loop(state, generation, hooks);
  return s;
}

// true: an answer; false: no answer, for a reason other than the name.
Scripted run_script(NetState& state, const std::vector<bool>& answered) {
  std::vector<ProbeResult> results;
  for (bool a : answered) results.push_back(a ? ProbeResult::answered : ProbeResult::failed);
  return run_results(state, std::move(results));
}

TEST(NetProbeTest, ScheduleAndEventsFollowTheResults) {
  struct Case {
    const char* what;
    std::vector<bool> results;
    std::vector<int> waits;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"first result a failure", {false}, {3}, {"offline"}},
      {"first result an answer", {true}, {20}, {"online"}},
      {"one failure after a success is let pass, then back-off",
       {true, false, false, false, false, false, false},
       {20, 3, 6, 12, 24, 30, 30},
       {"online", "offline"}},
      {"a success after failures", {false, false, true, true}, {3, 6, 20, 20}, {"offline", "online"}},
  };
  for (const auto& c : cases) {
    NetState state;
    Scripted s = run_script(state, c.results);
    EXPECT_EQ(s.waits, c.waits) << c.what;
    EXPECT_EQ(s.events, c.events) << c.what;
    EXPECT_TRUE(state.known.load()) << c.what;
    EXPECT_EQ(state.online.load(), c.events.back() == "online") << c.what;
  }
}

TEST(NetProbeTest, AHostNameThatDoesNotResolveIsToldApartFromOtherFailures) {
  using R = ProbeResult;
  NetState state;
  // A change of reason alone is reported; an answer clears it.
  EXPECT_EQ(run_results(state, {R::unresolved, R::unresolved, R::failed, R::unresolved, R::answered}).events,
            (std::vector<std::string>{"unresolved", "offline", "unresolved", "online"}));
  EXPECT_FALSE(net_status(state).unresolved);
  // One unresolved probe right after a success is let pass like any failure.
  EXPECT_EQ(run_results(state, {R::unresolved, R::unresolved}).events, (std::vector<std::string>{"unresolved"}));
  EXPECT_TRUE(net_status(state).unresolved);
}

TEST(NetProbeTest, ANewAddressKeepsTheStateAndReportsOnlyAChange) {
  NetState state;
  run_script(state, {true});
  EXPECT_TRUE(run_script(state, {true}).events.empty());
  EXPECT_EQ(run_script(state, {false, false}).events, std::vector<std::string>{"offline"});
}

TEST(NetProbeTest, StartChecksTheAddressAndStartsOneLoopPerNewAddress) {
  NetState state;
  std::atomic<int> loops{0};
  auto count = [&](const std::string&) {
    ++loops;
    return ProbeHooks{};  // no client: the loop ends at once
  };
  for (const char* bad : {"ftp://host/", "HTTP://host/", "", "https:/host"}) {
    auto r = net_start_with(state, bad, count);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, "net.bad_url");
    EXPECT_EQ(r.error().message, "探活地址必须是 http(s) 地址");
  }
  auto first = net_start_with(state, "http://probe/a", count);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->online);
  EXPECT_FALSE(first->known);
  ASSERT_TRUE(net_start_with(state, "http://probe/a", count));
  ASSERT_TRUE(net_start_with(state, "https://probe/b", count));
  EXPECT_EQ(state.generation.load(), 2u);
  for (int i = 0; i < 500 && loops < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(loops, 2);
}

TEST(NetProbeTest, AWakeReachesAWaiterAndIsNotRememberedOtherwise) {
  WakeSignal wake;
  wake.signal();  // nobody waits: lost
  EXPECT_FALSE(wake.wait_for(std::chrono::milliseconds(20)));

  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = wake.wait_for(std::chrono::seconds(30)); });
  // Signal until the waiter has taken it: a signal before the waiter waits is lost, by design.
  for (int i = 0; i < 1000 && !woken; ++i) {
    wake.signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST(NetProbeTest, ProbesARealServerAndReportFailureProbesAgainAtOnce) {
  net::testing::LoopbackServer server(net::testing::LoopbackServer::Scheme::Http);
  std::atomic<int> hits{0};
  server.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 500;  // any answer counts
  });
  ASSERT_TRUE(server.start());
  Runtime runtime;
  InProcessApp app(runtime);
  auto state = std::make_shared<NetState>();
  auto started = net_start(app, *state, server.url("/health"));
  ASSERT_TRUE(started);
  for (int i = 0; i < 2500 && app.events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "net://state");
  EXPECT_EQ(json::dump(app.events()[0].payload), R"({"online":true,"known":true,"unresolved":false})");
  EXPECT_TRUE(net_status(*state).online);

  // The loop now waits 20 s; a reported failure cuts that short.
  for (int i = 0; i < 2500 && hits < 2; ++i) {
    net_report_failure(*state);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(hits.load(), 2);
  state.reset();  // stops and joins the loop at once, mid-wait
  server.stop();
}

TEST(NetProbeTest, ARealNameThatDoesNotResolveIsToldAsSuch) {
  // A name under .invalid never resolves; a closed loopback port answers nothing for another reason.
  net::testing::LoopbackServer closed(net::testing::LoopbackServer::Scheme::Http);
  ASSERT_TRUE(closed.start());
  const std::string refused = closed.url("/health");
  closed.stop();
  const std::pair<std::string, const char*> cases[] = {
      {"http://mavren-probe.invalid/health", R"({"online":false,"known":true,"unresolved":true})"},
      {refused, R"({"online":false,"known":true,"unresolved":false})"},
  };
  for (const auto& [url, payload] : cases) {
    Runtime runtime;
    InProcessApp app(runtime);
    auto state = std::make_shared<NetState>();
    ASSERT_TRUE(net_start(app, *state, url));
    for (int i = 0; i < 5000 && app.events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(app.events().size(), 1u) << url;
    EXPECT_EQ(json::dump(app.events()[0].payload), payload) << url;
    state.reset();
  }
}

}  // namespace
}  // namespace mavren::app
