/*
 * Tests the catalog matching, the pick rule and the detector, using fake process, audio and window
 * sources. The matching and pick tests are tables of cases over the free functions. The detector
 * tests fill the FakeSystem that the fixture shares with the fake sources, then scan or list and
 * compare whole results, order included. A test that calls entry_for_pid or collect_candidates has
 * to scan first, since only a refresh fills the process table.
 */
#include "meeting/scan.h"

#include <gtest/gtest.h>

#include "meeting/fake_platform.h"

namespace mavren::meeting {
namespace {

constexpr NameList kWindows = &ProcessNames::windows;

std::optional<std::string> matched_id(const Catalog& c, std::string_view text, NameList names = kWindows) {
  const Entry* e = match_catalog_process(c, text, names);
  return e ? std::optional<std::string>(e->id) : std::nullopt;
}

TEST(MatchCatalogProcess, FileNameTrimmedAndLowerCased) {
  // The overrides add names whose lower-casing goes beyond ASCII, and an entry that claims
  // chrome.exe ahead of the built-in browser entry.
  const Catalog c = apply_catalog_overrides(
      load_builtin_catalog(), {{}, {{"umlaut", "Ä", "ÄPP.exe"}, {"dotted", "İ", "İX.exe"}, {"mine", "M", "chrome.exe"}}});
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // One text ends in U+3000, the ideographic space, so trimming must know more than ASCII white
  // space. "C:\\Zoom\\" ends in a separator and leaves an empty key. "ix.exe" must miss because
  // the dotted name lower-cases to i plus U+0307, not to a plain i.
  const Case cases[] = {
      {"C:\\Program Files\\Zoom\\bin\\Zoom.exe", "zoom"},
      {"Zoom.exe", "zoom"},
      {" \t ZOOM.EXE \u3000", "zoom"},
      {"Zoom", std::nullopt},
      {"zoom.exe.bak", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"C:\\Zoom\\", std::nullopt},
      {"/opt/x/CptHost.exe", "zoom"},
      {"MS-Teams.exe", "teams"},
      {"äpp.EXE", "umlaut"},       // beyond ASCII
      {"i\u0307x.exe", "dotted"},  // full mapping: İ lower-cases to i + combining dot
      {"ix.exe", std::nullopt},
      {"chrome.exe", "mine"},  // a custom app comes before the browser entry
      {"firefox.exe", "browser"},
  };
  for (const auto& t : cases) EXPECT_EQ(matched_id(c, t.text), t.expected) << t.text;
  EXPECT_EQ(matched_id(c, "/usr/bin/teams-for-linux", &ProcessNames::linux), "teams");
  // The same matcher reads a different list of each entry here: teams.exe is not among the Linux
  // names, so the choice of list alone decides the miss.
  EXPECT_EQ(matched_id(c, "teams.exe", &ProcessNames::linux), std::nullopt);
}

// The zoom, teams and browser values must repeat the id, name and priority of the built-in
// catalog, because the scan tests compare whole candidates with ==. The two custom ones share
// priority 50 so that only their place in a list can decide between them.
MeetingCandidate zoom{"zoom", "Zoom", 4, false};
MeetingCandidate teams{"teams", "Microsoft Teams", 5, false};
MeetingCandidate custom_a{"a", "A", 50, false};
MeetingCandidate custom_b{"b", "B", 50, false};
MeetingCandidate browser{"browser", "Browser", 100, true};

TEST(PickMeetingCandidate, RuleAndConfidence) {
  struct Case {
    const char* what;
    MeetingScan scan;
    std::optional<MeetingDetection> expected;
  };
  using enum Confidence;
  // Each scan is filled by position: microphone users, running, session applications, mic_in_use,
  // sessions_ok. Reordering the fields of MeetingScan would silently swap lists of the same type
  // in these cases.
  const Case cases[] = {
      {"meeting app on the mic", {{zoom}, {zoom}, {}, true, true}, MeetingDetection{"zoom", "Zoom", high}},
      {"smallest priority among mic users", {{teams, browser, zoom}, {}, {}, true, true}, MeetingDetection{"zoom", "Zoom", high}},
      {"equal priority: first in list", {{custom_b, custom_a}, {}, {}, true, true}, MeetingDetection{"b", "B", high}},
      {"browser and zoom on the mic", {{browser, zoom}, {}, {}, true, true}, MeetingDetection{"zoom", "Zoom", high}},
      {"only this program on the mic, zoom plays", {{}, {zoom}, {zoom}, true, true}, MeetingDetection{"zoom", "Zoom", medium}},
      {"nothing on the mic", {{}, {zoom}, {zoom}, false, true}, std::nullopt},
      {"sessions unlisted: running app", {{}, {teams}, {}, true, false},
       MeetingDetection{"teams", "Microsoft Teams", medium}},
      {"sessions listed: running alone is not enough", {{}, {teams}, {}, true, true}, std::nullopt},
      {"browser on the mic", {{browser}, {browser}, {}, true, true}, MeetingDetection{"browser", "Browser", low}},
      {"meeting session beats browser on the mic", {{browser}, {}, {teams}, true, true},
       MeetingDetection{"teams", "Microsoft Teams", medium}},
      {"browser playing", {{}, {}, {browser}, true, true}, MeetingDetection{"browser", "Browser", low}},
      {"browser running, sessions unlisted", {{}, {browser}, {}, true, false}, MeetingDetection{"browser", "Browser", low}},
      {"empty scan", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_meeting_candidate(c.scan), c.expected) << c.what;
}

class DetectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  // Built from system_, which therefore has to be declared before it. Both sources hold the same
  // FakeSystem, so a process list, microphone state or session list changed by a test shows in the
  // next scan.
  MeetingDetector detector_{load_builtin_catalog(), std::make_unique<FakeProcessSource>(system_),
                            std::make_unique<FakeAudioAppsSource>(system_), kWindows};

  // Appends one process per name with consecutive pids, so three names from pid 10 become 10, 11
  // and 12. The root has no parent, which ends an ancestor walk there.
  void chain(std::uint32_t first_pid, const std::vector<std::string>& names_leaf_last) {
    // names_leaf_last[0] is the root; each next process is the child of the one before.
    std::optional<std::uint32_t> parent;
    std::uint32_t pid = first_pid;
    for (const auto& n : names_leaf_last) {
      system_->processes.push_back({pid, parent, n, "C:\\x\\" + n, system_->own_uid});
      // Hands the pid just used to the next process as its parent, then moves on to a fresh one.
      parent = pid++;
    }
  }
  std::optional<std::string> entry_id(std::uint32_t pid) const {
    const Entry* e = detector_.entry_for_pid(pid);
    return e ? std::optional<std::string>(e->id) : std::nullopt;
  }
};

TEST_F(DetectorTest, EntryForPidWalksUpToSixAncestors) {
  chain(10, {"Teams.exe", "a.exe", "b.exe"});                                               // 10..12
  chain(20, {"Zoom.exe", "1.exe", "2.exe", "3.exe", "4.exe", "5.exe", "6.exe"});            // 20..26
  chain(30, {"Zoom.exe", "1.exe", "2.exe", "3.exe", "4.exe", "5.exe", "6.exe", "7.exe"});   // 30..37
  system_->processes.push_back({40, 99, "x.exe", std::nullopt, system_->own_uid});     // parent unknown
  system_->processes.push_back({41, 41, "self.exe", std::nullopt, system_->own_uid});  // its own parent
  // Run only to fill the process table that entry_for_pid reads; the findings themselves are not
  // needed.
  detector_.scan_meeting_candidates();
  struct Case {
    std::uint32_t pid;
    std::optional<std::string> expected;
  };
  // Pid 26 reaches Zoom.exe at pid 20 on the seventh and last try. Pid 37 spends its seven tries
  // on 37 down to 31 and never gets to 30. Pid 40 stops at a parent that is not in the table, 41
  // circles on itself until the limit, and 555 has no record at all.
  const Case cases[] = {{12, "teams"}, {10, "teams"}, {26, "zoom"}, {37, std::nullopt},
                        {40, std::nullopt}, {41, std::nullopt}, {555, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(entry_id(c.pid), c.expected) << c.pid;
}

TEST_F(DetectorTest, ScanReadsEverySourceIntoCandidates) {
  chain(10, {"Teams.exe", "renderer.exe"});
  system_->processes.push_back({20, std::nullopt, "ZOOM.exe", std::nullopt, system_->own_uid});
  system_->processes.push_back({21, std::nullopt, "zoom.exe", std::nullopt, system_->own_uid});
  system_->processes.push_back({22, std::nullopt, "chrome.exe", std::nullopt, system_->own_uid});
  // The browser is named before Zoom, Zoom appears under two paths, and the last name matches no
  // catalog entry. The expected list is therefore browser, zoom.
  system_->microphone = {{"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "C:\\Zoom\\bin\\Zoom.exe",
                          "C:\\other\\zoom.exe", "Microsoft.WindowsSoundRecorder_8wekyb3d8bbwe"},
                         true};
  // Pid 11 is the renderer, which counts as Teams through its parent, and its repeat adds nothing.
  // Pid 777 is not in the table and is dropped.
  system_->sessions = std::vector<std::uint32_t>{11, 11, 777, 20};

  const MeetingScan scan = detector_.scan_meeting_candidates();
  // The running list follows table order and matches each process by its own name only, so
  // renderer.exe adds nothing here; the second zoom.exe falls to the id check.
  EXPECT_EQ(scan.running, (std::vector<MeetingCandidate>{teams, zoom, browser}));
  EXPECT_EQ(scan.mic_users, (std::vector<MeetingCandidate>{browser, zoom}));
  EXPECT_EQ(scan.session_apps, (std::vector<MeetingCandidate>{teams, zoom}));
  EXPECT_TRUE(scan.mic_in_use);
  EXPECT_TRUE(scan.sessions_ok);
  // The browser stands first on the microphone, but the first step of the rule looks at
  // non-browsers only.
  EXPECT_EQ(pick_meeting_candidate(scan), (MeetingDetection{"zoom", "Zoom", Confidence::high}));

  system_->microphone = {{}, true};  // only this program records
  system_->sessions.reset();         // and the sessions cannot be listed
  const MeetingScan later = detector_.scan_meeting_candidates();
  EXPECT_TRUE(later.mic_users.empty());
  EXPECT_FALSE(later.sessions_ok);
  EXPECT_TRUE(later.session_apps.empty());
  // With no sessions listed the running list decides, and Zoom at priority 4 beats Teams at 5.
  EXPECT_EQ(pick_meeting_candidate(later), (MeetingDetection{"zoom", "Zoom", Confidence::medium}));
  // Two scans read the process list twice: a scan refreshes once, and picking reads nothing.
  EXPECT_EQ(system_->process_reads, 2);
}

TEST_F(DetectorTest, OnlyThisUsersProgramsCount) {
  constexpr std::uint32_t kOther = 65534;
  const MeetingCandidate slack{"slack", "Slack", 7, false};
  // Zoom has the smallest priority of the three, so if the user check failed it would win over
  // Slack in the fallback below.
  system_->processes = {{20, std::nullopt, "zoom.exe", "C:\\Zoom\\bin\\Zoom.exe", kOther},
                        {21, std::nullopt, "Teams.exe", std::nullopt, std::nullopt},  // user not known
                        {22, std::nullopt, "slack.exe", std::nullopt, system_->own_uid}};
  system_->microphone = {{}, true};  // this user's browser records, say
  // Sessions of another user's program, of one whose user is not known, and of one that is gone.
  system_->sessions = std::vector<std::uint32_t>{20, 21, 777};
  MeetingScan scan = detector_.scan_meeting_candidates();
  EXPECT_EQ(scan.running, (std::vector<MeetingCandidate>{slack}));
  EXPECT_TRUE(scan.session_apps.empty());
  // The sessions were listed, though none survives the user check, so Slack merely running does
  // not make a pick.
  EXPECT_EQ(pick_meeting_candidate(scan), std::nullopt);

  // Sessions unlisted: the running fallback holds this user's programs only.
  system_->sessions.reset();
  scan = detector_.scan_meeting_candidates();
  EXPECT_EQ(pick_meeting_candidate(scan), (MeetingDetection{"slack", "Slack", Confidence::medium}));
  // Slack is the last record. Without it only processes of another or an unknown user remain, and
  // the running fallback is empty.
  system_->processes.pop_back();
  EXPECT_EQ(pick_meeting_candidate(detector_.scan_meeting_candidates()), std::nullopt);
}

TEST_F(DetectorTest, CollectCandidatesKeepsFirstOfEachId) {
  chain(10, {"Teams.exe", "child.exe"});
  detector_.scan_meeting_candidates();
  const std::vector<std::string> texts{"teams.exe", "nothing.exe", "zoom.exe"};
  const std::vector<std::uint32_t> pids{11, 999, 10};
  // The texts give teams and zoom. Pid 11 then climbs to Teams.exe and pid 10 is Teams.exe itself,
  // both already kept, while 999 is unknown.
  EXPECT_EQ(detector_.collect_candidates(texts, pids), (std::vector<MeetingCandidate>{teams, zoom}));
  EXPECT_EQ(detector_.collect_candidates({}, pids), (std::vector<MeetingCandidate>{teams}));
}

TEST_F(DetectorTest, RunningProgramsOnePerNameMicFirstSorted) {
  system_->own_pid = 5;
  // Every process added gets a visible window, so windows never decide here; what remains is the
  // path, the trimmed name and its lower-cased key.
  auto add = [&](std::uint32_t pid, std::string name, bool path = true) {
    system_->processes.push_back({pid, std::nullopt, std::move(name),
                                  path ? std::optional<std::string>("C:\\p") : std::nullopt, system_->own_uid});
    system_->windows.push_back({pid, true, "window"});
  };
  add(1, "beta2.exe");
  add(2, "Slack.exe");
  add(3, "slack.exe");
  add(4, "Beta.exe");
  add(5, "mavren.exe");  // this program
  add(6, "mavren.exe");  // another process of the same name stays
  add(7, "hidden.exe", false);
  add(8, "  alpha.exe ");
  add(9, " ");
  add(10, "Zoom.exe");
  add(11, "Äther.exe");
  // The paths differ in letter case from the process names, so the match has to go through the
  // lower-cased file name on both sides.
  system_->microphone = {{"C:\\Program Files\\Zoom\\bin\\ZOOM.EXE", "C:\\x\\slack.exe"}, true};
  // Slack.exe and slack.exe share one row in the spelling met first. Beta.exe comes before
  // beta2.exe because "." is a smaller byte than "2", and Äther.exe is last because its first
  // UTF-8 byte lies above ASCII. hidden.exe has a window but no path, and the blank name trims to
  // nothing, so neither gets a row.
  const std::vector<RunningProgram> expected{
      {"Slack.exe", true}, {"Zoom.exe", true},     {"alpha.exe", false},  {"Beta.exe", false},
      {"beta2.exe", false}, {"mavren.exe", false}, {"Äther.exe", false},
  };
  FakeWindowSource windows(system_);
  EXPECT_EQ(detector_.list_running_programs(windows), expected);
}

// Only the user's own programs that a person sees or hears are offered: helpers, services and other users'
// programs are not.
TEST_F(DetectorTest, RunningProgramsOnlyTheUsersSeenOrHeardPrograms) {
  constexpr std::uint32_t kMe = 1000;
  constexpr std::uint32_t kOther = 2000;
  struct Case {
    std::uint32_t pid;
    std::string name;
    std::optional<std::uint32_t> uid;
    std::optional<bool> window;  // a top-level window, visible or not
    bool plays;                  // owns an output session
    bool mic;                    // named among the microphone users
  };
  constexpr auto none = std::nullopt;
  const Case cases[] = {
      {10, "grep", kMe, none, false, false},              // a helper
      {11, "Xvfb", kMe, none, false, false},              // a service
      {20, "editor", kMe, true, false, false},            // a windowed program
      {21, "tray-only", kMe, false, false, false},        // its window is hidden
      {30, "browser", kOther, true, false, false},        // another user's windowed program
      {31, "player", kOther, none, true, false},          // another user's sound
      {32, "dictation", kOther, none, false, true},       // another user's microphone
      {40, "music", kMe, none, true, false},              // plays sound, no window
      {50, "meet", kMe, none, false, true},               // uses the microphone, no window
      {60, "nobody-knows", none, true, false, false},     // the user could not be read
      {70, "Chat", kMe, none, false, false},              // a helper of the windowed program below:
      {71, "chat", kMe, true, false, false},              // the row is the windowed one's
      {1000, "mavren", kMe, true, true, true},            // this program
  };
  system_->own_uid = kMe;
  for (const auto& c : cases) {
    system_->processes.push_back({c.pid, std::nullopt, c.name, "/usr/bin/" + c.name, c.uid});
    // An empty `window` adds no window at all, whereas false adds a hidden one; both must leave
    // the program unseen.
    if (c.window) system_->windows.push_back({c.pid, *c.window, c.name});
    // The list is reached through the optional, so `sessions` must hold one at this point.
    if (c.plays) system_->sessions->push_back(c.pid);
    // Microphone users are matched by name alone, so "dictation" counts as using the microphone
    // and only its uid keeps it out.
    if (c.mic) system_->microphone.names.push_back("/usr/bin/" + c.name);
  }
  system_->microphone.in_use = true;
  // A window without a pid belongs to no process and must be passed over without being
  // dereferenced.
  system_->windows.push_back({std::nullopt, true, "no process"});

  FakeWindowSource windows(system_);
  // The microphone user leads and the rest follow by name. The row reads "chat", not "Chat",
  // because the windowless helper met first is skipped before its name is recorded.
  const std::vector<RunningProgram> expected{{"meet", true}, {"chat", false}, {"editor", false}, {"music", false}};
  EXPECT_EQ(detector_.list_running_programs(windows), expected);
}

}  // namespace
}  // namespace mavren::meeting
