// Path arithmetic and the base folders, as the page's path API asks for them.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/plugins/plugin_fixture.h"
#include "tests/support/temp_dir.h"

namespace mavren::app::testing {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the fixture; it gives the path tests a name of their own and a base for the
// folder tests below.
class PathTest : public PluginTest {};

TEST_F(PathTest, Arithmetic) {
  // Expected values are JSON, so text and true/false answers share one loop. The rows fix the edge
  // cases: `ext` works with or without its dot and is ignored when it does not match, an empty
  // part of a join is skipped, and an absolute part discards those before it. The parts "a", "b/",
  // "../c", "./d.txt" make a/b/../c/./d.txt, which reduces to a/c/d.txt.
  const std::tuple<const char*, json::Value, json::Value> cases[] = {
      {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", "txt"}}, "c"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".md"}}, "c.txt"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"join", {{"paths", {"a", "b/", "../c", "./d.txt"}}}, "a/c/d.txt"},
      {"join", {{"paths", {"/x", "", "y"}}}, "/x/y"},
      {"join", {{"paths", {"a", "/abs"}}}, "/abs"},
      {"normalize", {{"path", "/foo/bar//baz/asdf/quux/.."}}, "/foo/bar/baz/asdf"},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", {{"path", "a/b/../"}}, "a/"},
      {"normalize", {{"path", "/.."}}, "/"},
      {"resolve", {{"paths", {"/tmp", "a", "..", "b"}}}, "/tmp/b"},
  };
  // The expected side is a successful Settlement, so a rejected call fails the comparison too.
  for (const auto& [command, args, expected] : cases) {
    EXPECT_EQ(call("plugin:path|" + std::string(command), args), Settlement(expected))
        << command << " " << json::dump(args);
  }
  // With no absolute part the result starts at the process's working folder, known only at run
  // time, so this case stands outside the table.
  auto relative = call("plugin:path|resolve", {{"paths", {"x"}}});
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, (fs::current_path() / "x").native());
}

TEST_F(PathTest, PathsWithoutThePartAskedForAreErrors) {
  // Each path lacks what its command returns: "/" has neither a last name nor a parent, "file" has
  // no folder in front of it, "/a/b" has no dot, and "/a/.b." has nothing after its last dot.
  const std::pair<const char*, const char*> cases[] = {
      {"basename", "/"}, {"dirname", "/"}, {"dirname", "file"}, {"extname", "/a/b"}, {"extname", "/a/.b."}};
  for (const auto& [command, path] : cases) {
    Settlement answer = call("plugin:path|" + std::string(command), {{"path", path}});
    ASSERT_FALSE(answer) << command << " " << path;
    EXPECT_EQ(answer.error()["code"], "path.invalid");
  }
}

// Points the environment's base folders into a temporary folder for one test. The environment
// belongs to the whole process, so what SetUp changes TearDown must put back, or later tests would
// see it.
class BaseDirectoryTest : public PathTest {
 protected:
  void SetUp() override {
    // Saved before the first setenv, and copied, because the text getenv returns may change with
    // the environment. An absent variable is kept as nullopt, apart from one that is set but
    // empty.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    home_ = dir_.path() / "home";
    fs::create_directories(home_ / ".config");
    setenv("HOME", home_.c_str(), 1);
    // With these two unset, the configuration and cache folders fall back to .config and .cache
    // under HOME, while the data folder below takes its place from its variable.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    // A relative value counts as no runtime folder at all, which the rejected lookups at the end
    // of the test rely on.
    setenv("XDG_RUNTIME_DIR", "relative/is/ignored", 1);
    // The stream is a temporary, so the file is written and closed when this statement ends. One
    // entry starts with $HOME and one is absolute, to cover both forms.
    std::ofstream(home_ / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/音乐\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  test::TempDir dir_;
  fs::path home_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(BaseDirectoryTest, ResolvesTheUsersAndTheApplicationsFolders) {
  // A second application with a data folder, which app_ is made without. It needs ports_
  // registered again, since the identifier in the application folders comes from there.
  InProcessApp with_data(runtime_, dir_.path() / "data" / "ai.mavren.client");
  with_data.states().manage(ports_);
  const fs::path data = dir_.path() / "data";
  const std::tuple<std::uint32_t, const char*, fs::path> cases[] = {
      {1, "", home_ / "音乐"},
      {7, "x.zip", "/srv/dl/x.zip"},
      {2, "", home_ / ".cache"},
      {3, "a/b", home_ / ".config/a/b"},
      {4, "", data},
      {13, "", home_ / ".config/ai.mavren.client"},
      {14, "recordings", data / "ai.mavren.client/recordings"},
      {16, "", home_ / ".cache/ai.mavren.client"},
      {17, "", data / "ai.mavren.client/logs"},
      {21, "", home_},
  };
  for (const auto& [directory, path, expected] : cases) {
    std::promise<Settlement> answer;
    // Invoked directly because call() is tied to app_. The callback refers to a local promise, and
    // get() below waits for it before the promise goes out of scope.
    invoke_plugin(with_data, Invocation{"plugin:path|resolve_directory",
                                         json::Value{{"directory", directory}, {"path", path}}, "main"},
                  [&answer](Settlement s) { answer.set_value(std::move(s)); });
    EXPECT_EQ(answer.get_future().get(), Settlement(expected.lexically_normal().native())) << directory;
  }
  // No pictures folder listed, no runtime folder set, no resource folder, no such number.
  for (std::uint32_t directory : {8u, 22u, 11u, 0u, 24u}) {
    Settlement answer = call("plugin:path|resolve_directory", {{"directory", directory}});
    ASSERT_FALSE(answer) << directory;
    EXPECT_EQ(answer.error()["code"], "path.unknown_directory");
  }
}

}  // namespace
}  // namespace mavren::app::testing
