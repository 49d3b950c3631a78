/*
 * Runs ensure_private_folder against a table of starting situations inside a temporary folder.
 * Each case prepares the path, calls the function and checks either the error or the resulting
 * modes of the folder and its parent.
 */
#include "common/private_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace mavren {
namespace {
namespace fs = std::filesystem;

// stat follows links, so for a link this is the mode of its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PrivateFolder, MakesTheFolderOwnerOnlyOrSaysWhatIsInTheWay) {
  char pattern[] = "/tmp/mavren-private-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  // mkdtemp makes the folder 0700; it is opened to 0755 so that it resembles an ordinary parent.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // given the folder to ensure
    std::error_code error;                          // none: the folder ends at 0700
  };
  const Case cases[] = {
      {"missing with a missing parent", [](const fs::path&) {}, {}},
      {"open to others", [](const fs::path& f) { fs::create_directories(f), ::chmod(f.c_str(), 0755); }, {}},
      {"a link to a folder of ours",
       [&](const fs::path& f) {
         fs::create_directories(root / "target");
         ::chmod((root / "target").c_str(), 0775);
         fs::create_directories(f.parent_path());
         fs::create_directory_symlink(root / "target", f);
       },
       {}},
      {"a file", [](const fs::path& f) { fs::create_directories(f.parent_path()), std::ofstream(f) << "x"; },
       std::make_error_code(std::errc::not_a_directory)},
      {"another user's",
       [](const fs::path& f) { fs::create_directories(f), (void)::chown(f.c_str(), 65534, 65534); },
       std::make_error_code(std::errc::permission_denied)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. The link's target is removed separately because remove_all
    // deletes a link without following it.
    fs::remove_all(root / "parent");
    fs::remove_all(root / "target");
    const fs::path folder = root / "parent" / "app";
    c.prepare(folder);
    if (c.error == std::errc::permission_denied && ::getuid() != 0) continue;  // only root can give a folder away
    auto made = ensure_private_folder(folder);
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().code, c.error);
      EXPECT_NE(made.error().message.find(folder.native()), std::string::npos) << made.error().message;
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(mode_of(folder), 0700u);
    // A missing parent is created by the function and gets 0700. In the other cases
    // create_directories made it, and 0755 is what that leaves under a umask of 022; the function
    // must not narrow it.
    EXPECT_EQ(mode_of(root / "parent"), std::string(c.name).starts_with("missing") ? 0700u : 0755u);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace mavren
