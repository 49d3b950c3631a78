/*
 * Tests the catalog from the embedded document through to the merged result and the rows. The
 * built-in tests pin the shipped data and its matching against Linux program names, and the
 * reading tests cover order and error texts. The merge and row rules run on a small three-entry
 * catalog, so they do not depend on the shipped one. The last fixture repeats the main paths
 * through a real store opened in a temporary folder.
 */
#include "meeting/catalog.h"

#include <gtest/gtest.h>

#include "meeting/scan.h"
#include "store/store.h"
#include "store/testing.h"

namespace mavren::meeting {
namespace {

std::vector<std::string> ids(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& e : c.apps) out.push_back(e.id);
  return out;
}

TEST(BuiltinCatalog, EightEntriesInPriorityOrder) {
  const Catalog c = load_builtin_catalog();
  EXPECT_EQ(ids(c), (std::vector<std::string>{"tencent-meeting", "feishu", "dingtalk", "zoom", "teams", "webex",
                                              "slack", "browser"}));
  std::vector<std::uint32_t> priorities;
  for (const auto& e : c.apps) priorities.push_back(e.priority);
  // The gap between 7 and 100 is where custom apps with priority 50 land; moving a built-in entry
  // across 50 changes their place in the merged order.
  EXPECT_EQ(priorities, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 100}));
  EXPECT_EQ(c.apps[0].name, "腾讯会议");
  EXPECT_EQ(c.apps[0].processes,
            (ProcessNames{{"wemeetapp.exe"}, {"wemeetapp", "腾讯会议", "WeMeet"}, {"wemeet", "wemeetapp"}}));
  EXPECT_EQ(c.apps[4].processes.linux, (std::vector<std::string>{"teams", "teams-for-linux"}));
  EXPECT_EQ(c.apps[7].kind, AppKind::browser);
  EXPECT_EQ(c.apps[7].processes.windows,
            (std::vector<std::string>{"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "opera.exe"}));
}

TEST(BuiltinCatalog, LinuxNamesMatchTheProgramsOfADebianDesktop) {
  const Catalog c = load_builtin_catalog();
  struct Case {
    const char* program;  // an executable path or name as the process list reports it
    const char* id;       // the entry it matches; null: none
  };
  // Full paths and bare names are both covered. The two rows without an id guard against loose
  // matching: "chromedriver" merely starts like a browser's name, and "firefox.exe" belongs to the
  // Windows list, not the Linux one.
  const Case cases[] = {
      {"/usr/lib/firefox-esr/firefox-esr", "browser"},
      {"/usr/lib/firefox/firefox", "browser"},
      {"/usr/lib/chromium/chromium", "browser"},
      {"chromium-browser", "browser"},
      {"/opt/google/chrome/chrome", "browser"},
      {"google-chrome", "browser"},
      {"/opt/microsoft/msedge/msedge", "browser"},
      {"microsoft-edge", "browser"},
      {"/opt/brave.com/brave/brave", "browser"},
      {"brave-browser", "browser"},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "browser"},
      {"/opt/wemeet/bin/wemeetapp", "tencent-meeting"},
      {"/opt/bytedance/feishu/feishu", "feishu"},
      {"/opt/apps/com.alibabainc.dingtalk/files/7.5/com.alibabainc.dingtalk", "dingtalk"},
      {"/opt/zoom/zoom", "zoom"},
      {"teams-for-linux", "teams"},
      {"/opt/Webex/bin/CiscoCollabHost", "webex"},
      {"/usr/lib/slack/slack", "slack"},
      {"chromedriver", nullptr},
      {"firefox.exe", nullptr},
  };
  for (const auto& k : cases) {
    // The Linux list is named explicitly, so the test does not depend on which list kHostNames
    // selects.
    const Entry* e = match_catalog_process(c, k.program, &ProcessNames::linux);
    // A null result and a null id both become "(none)", which keeps null pointers out of the
    // string comparison.
    EXPECT_EQ(e ? e->id : "(none)", k.id ? k.id : "(none)") << k.program;
  }
}

TEST(ReadCatalog, SortsStablyAndReadsStrictly) {
  // Entry "a" is written as an array, its fields taken by position, while the others are objects.
  // Priorities 9, 3, 3 for c, a, b must give a, b, c: the two equal ones keep their document
  // order. The extra keys "note" and "_comment" are ignored.
  const auto c = read_catalog(R"({"apps":[{"id":"c","name":"C","kind":"browser","priority":9,"processes":{}},
      ["a","A","meeting",3,[["a.exe"]]],
      {"id":"b","name":"B","kind":"meeting","priority":3,"processes":{"linux":["b"]},"note":1}],"_comment":"x"})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(ids(*c), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c->apps[0].processes.windows, std::vector<std::string>{"a.exe"});

  struct Bad {
    const char* text;
    const char* error;
  };
  // A null error means that only the failure is checked, not its wording; this is the row with
  // text after the end of the document.
  const Bad bad[] = {
      {R"({"apps":[{"id":"a","name":"A","kind":"meeting","priority":1}]})", "missing field `processes`"},
      {R"({"apps":[{"id":"a","name":"A","kind":"Meeting","priority":1,"processes":{}}]})",
       "unknown variant `Meeting`, expected `meeting` or `browser`"},
      {R"({"apps":[{"id":"a","name":"A","kind":"meeting","priority":-1,"processes":{}}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"apps":[]} x)", nullptr},
      {R"({})", "missing field `apps`"},
  };
  for (const auto& b : bad) {
    const auto r = read_catalog(b.text);
    ASSERT_FALSE(r) << b.text;
    if (b.error) {
      EXPECT_EQ(r.error().message, b.error) << b.text;
    }
  }
}

TEST(ReadCatalogDeathTest, ABrokenDocumentStopsTheProgram) {
  // The statement runs in a child process, so the abort does not end the test run. The expected
  // text is matched as a regular expression against the child's stderr.
  EXPECT_DEATH(load_catalog_or_die(R"({"apps":1})"),
               "内置的 meeting-apps.json 必须是合法 JSON: invalid type: integer `1`, expected a sequence");
}

// Priorities 4, 7 and 100 leave room at 50, so an accepted custom app shows up between "slack" and
// "browser".
Catalog small_catalog() {
  return read_catalog(R"({"apps":[
      {"id":"zoom","name":"Zoom","kind":"meeting","priority":4,"processes":{"windows":["zoom.exe"]}},
      {"id":"slack","name":"Slack","kind":"meeting","priority":7,"processes":{}},
      {"id":"browser","name":"Browser","kind":"browser","priority":100,"processes":{"windows":["chrome.exe"]}}]})")
      .value();
}

TEST(CatalogOverrides, MergeRules) {
  struct Case {
    const char* what;
    Overrides overrides;
    std::vector<std::string> expected_ids;
  };
  // In each overrides value the first braces are the disabled ids and the second the custom apps
  // as id, name, process. The blank process includes U+3000, the ideographic space, so trimming
  // has to go beyond ASCII.
  const Case cases[] = {
      {"browser disabled", {{"browser"}, {}}, {"zoom", "slack"}},
      {"unknown ids ignored", {{"zoom", "nothing"}, {}}, {"slack", "browser"}},
      {"ids compared exactly", {{"Zoom", " zoom"}, {}}, {"zoom", "slack", "browser"}},
      {"custom id taken by an enabled entry", {{}, {{"zoom", "Z2", "z2.exe"}}}, {"zoom", "slack", "browser"}},
      {"custom reuses a disabled id", {{"zoom"}, {{"zoom", "Z2", "z2.exe"}}}, {"slack", "zoom", "browser"}},
      {"blank process skipped", {{}, {{"a", "A", " \t\u3000"}}}, {"zoom", "slack", "browser"}},
      {"first custom of an id wins", {{}, {{"a", "A1", "a1"}, {"a", "A2", "a2"}}}, {"zoom", "slack", "a", "browser"}},
      {"custom apps keep the user's order",
       {{}, {{"c", "C", "c"}, {"a", "A", "a"}, {"b", "B", "b"}}},
       {"zoom", "slack", "c", "a", "b", "browser"}},
      {"disabled never removes a custom app", {{"x"}, {{"x", "X", "x"}}}, {"zoom", "slack", "x", "browser"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(apply_catalog_overrides(small_catalog(), c.overrides)), c.expected_ids) << c.what;
}

TEST(CatalogOverrides, CustomEntryShape) {
  // The first "a" has a blank process and is skipped without taking the id, so the second one is
  // accepted. Its process is trimmed but its name keeps the spaces.
  const auto merged =
      apply_catalog_overrides(small_catalog(), {{}, {{"a", "", "  "}, {"a", " Huddle ", "  chrome.exe \n"}}});
  ASSERT_EQ(merged.apps.size(), 4u);
  EXPECT_EQ(merged.apps[2], (Entry{"a", " Huddle ", AppKind::meeting, 50,
                                   ProcessNames{{"chrome.exe"}, {"chrome.exe"}, {"chrome.exe"}}}));
}

TEST(MeetingAppItems, BuiltinRowsThenCustomRowsUnfiltered) {
  // Rows show what is stored, not what is detected. "zoom" therefore appears twice, the custom one
  // with a blank process that the merge would skip, and "x" stays enabled although `disabled`
  // names it.
  const auto rows = meeting_app_items(small_catalog(), {{"zoom", "x"}, {{"zoom", "My Zoom", "  "}, {"x", "X", "x"}}});
  const std::vector<MeetingAppItem> expected{
      {"zoom", "Zoom", AppKind::meeting, true, false},    {"slack", "Slack", AppKind::meeting, true, true},
      {"browser", "Browser", AppKind::browser, true, true}, {"zoom", "My Zoom", AppKind::meeting, false, true},
      {"x", "X", AppKind::meeting, false, true},
  };
  EXPECT_EQ(rows, expected);
}

// Opens a new database for each test. Members are destroyed in reverse order, so the fixture lets
// go of the store before the folder object goes away; keep `dir_` declared first.
class StoredOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open(dir_.path() / "mavren.db");
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
    // store.
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }
  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(StoredOverrides, UnsetOrUnreadableCountsAsNone) {
  const Catalog builtin = load_builtin_catalog();
  for (const char* stored : {"", R"("zoom")", R"({"disabled":null})", R"({"custom":[["a","A"]]})"}) {
    if (*stored) {
      // Takes raw JSON text, which allows values with the wrong shape: a bare string, null for a
      // list, a custom app without its process.
      ASSERT_TRUE(store_->upsert_setting(kAppsSetting, stored));
    }
    EXPECT_EQ(load_meeting_catalog(*store_), builtin) << stored;
    const auto rows = meeting_app_items(*store_);
    ASSERT_EQ(rows.size(), 8u) << stored;
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.builtin && r.enabled; }));
  }
}

TEST_F(StoredOverrides, StoredValueIsApplied) {
  ASSERT_TRUE(store_->set_setting(kAppsSetting, Overrides{{"zoom"}, {{"huddle", "Huddle", "huddle"}}}));
  const auto merged = load_meeting_catalog(*store_);
  // "zoom" is gone and "huddle" sits at priority 50, between "slack" at 7 and "browser" at 100.
  EXPECT_EQ(ids(merged), (std::vector<std::string>{"tencent-meeting", "feishu", "dingtalk", "teams", "webex", "slack",
                                                   "huddle", "browser"}));
  const auto rows = meeting_app_items(*store_);
  // The eight built-in rows plus one custom: disabling "zoom" clears its flag in row 3 but does
  // not drop the row.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_FALSE(rows[3].enabled);
  EXPECT_EQ(rows[8], (MeetingAppItem{"huddle", "Huddle", AppKind::meeting, false, true}));
}

}  // namespace
}  // namespace mavren::meeting
