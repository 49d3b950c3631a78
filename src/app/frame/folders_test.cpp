/*
 * Tests the folder rules at two levels. The resolver gets invented lookups, so the process
 * environment plays no part, while the sub-folder and creation tests work against a temporary
 * directory that the fixture makes before each test and removes afterwards.
 */
#include "app/frame/folders.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/frame/in_process_app.h"

namespace mavren::app {
namespace {

TEST(FoldersTest, TheApplicationDataFolderFollowsTheXdgRules) {
  struct Case {
    // A name absent from the map stands for an unset variable, which differs from one present with
    // empty text.
    std::map<std::string, std::string> env;
    std::string expected;  // empty: unresolvable
  };
  // The byte C3 opens a two-byte UTF-8 sequence: followed by A9 it is valid, followed by `(` it is
  // not. FF never occurs in UTF-8.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/ai.mavren.client"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/ai.mavren.client"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/ai.mavren.client"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/ai.mavren.client"},
      {{{"HOME", "home"}}, ""},
      // A path that has no text form is refused, whichever variable gave it.
      {{{"XDG_DATA_HOME", "/data/\xFF"}, {"HOME", "/home/u"}}, ""},
      {{{"HOME", "/home/\xC3("}}, ""},
      {{{"XDG_DATA_HOME", "/data/\xC3\xA9"}}, "/data/\xC3\xA9/ai.mavren.client"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto dir = resolve_app_data_dir([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // The returned pointer stays valid during the call because the case owns the string.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is, when dir does
      // hold a path.
      EXPECT_FALSE(dir.has_value()) << dir->string();
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(FoldersTest, AFolderWithoutATextFormIsRefusedWithItsReason) {
  auto dir = resolve_app_data_dir([](const char* name) -> const char* {
    return std::string_view(name) == "XDG_DATA_HOME" ? "/data/\xFF" : nullptr;
  });
  ASSERT_FALSE(dir.has_value());
  // EF BF BD is the replacement character, shown in place of the byte FF. The identifier is in the
  // quoted path because it is joined before the check.
  EXPECT_NE(dir.error().find("\"/data/\xEF\xBF\xBD/ai.mavren.client\" is not valid UTF-8"), std::string::npos)
      << dir.error();
}

class FoldersAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, and tmp is set
    // from it afterwards.
    char pattern[] = "/tmp/mavren-folders-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(tmp); }

  std::filesystem::path tmp;
  // Apps are locals of the tests, so they are gone before this runtime is destroyed.
  Runtime runtime{{.workers = 1, .blocking_threads = 1}};
};

TEST_F(FoldersAppTest, SubFoldersShareTheDataFolderAndAreNotCreated) {
  InProcessApp app(runtime, tmp / "ai.mavren.client");
  auto recordings = recordings_dir(app);
  auto tools = tools_dir(app);
  auto users = users_dir(app);
  ASSERT_TRUE(recordings && tools && users);
  EXPECT_EQ(*recordings, tmp / "ai.mavren.client" / "recordings");
  EXPECT_EQ(*tools, tmp / "ai.mavren.client" / "tools");
  EXPECT_EQ(*users, tmp / "ai.mavren.client" / "users");
  EXPECT_FALSE(std::filesystem::exists(tmp / "ai.mavren.client"));
}

TEST_F(FoldersAppTest, AnUnresolvableDataFolderFailsWithEachOperationsCode) {
  // Built without a folder, the app has none to report. Its own error text is then the expected
  // message, so the wording is not repeated here.
  InProcessApp app(runtime);
  const std::string text = app.app_data_dir().error();
  EXPECT_EQ(recordings_dir(app).error(), CommandError::make("app.no_data_dir", text));
  EXPECT_EQ(tools_dir(app).error(), CommandError::make("app.no_data_dir", text));
  EXPECT_EQ(users_dir(app).error(), CommandError::make("io", text));
}

TEST_F(FoldersAppTest, CreatePrivateDirMakesTheFolderOwnerOnly) {
  const auto dir = tmp / "share" / "ai.mavren.client";
  ASSERT_TRUE(create_private_dir(dir).has_value());
  // "share" was missing too, so the created parent must have the same mode as the folder.
  for (const auto& p : {tmp / "share", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // An existing folder that others may enter is narrowed; a file in the way is an I/O error.
  ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
  // mkdtemp already creates tmp with mode 0700; without the chmod before this call the narrowing
  // would not show.
  ASSERT_TRUE(create_private_dir(tmp).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::FILE* f = std::fopen((tmp / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // "file" is a regular file, so no folder can be made beneath it.
  auto blocked = create_private_dir(tmp / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().code, "io");
}

}  // namespace
}  // namespace mavren::app
