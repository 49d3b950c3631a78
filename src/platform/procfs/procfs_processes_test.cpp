#include "platform/procfs/procfs_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "meeting/fake_platform.h"
#include "meeting/scan.h"
#include "store/testing.h"
#include "tests/support/pulse_daemon.h"

namespace mavren::platform::procfs {
namespace {

namespace fs = std::filesystem;
using meeting::ProcessRecord;
using namespace std::chrono_literals;

// A stat line as the kernel writes it, with the fields the reader uses filled in.
std::string stat_line(std::uint32_t pid, std::string_view comm, std::uint32_t ppid, std::uint64_t start,
                      std::uint64_t flags = 0x400000) {
  return std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid) + " 1 1 0 -1 " +
         std::to_string(flags) + " 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) + " 1000 100 0 0 0\n";
}

TEST(ParseProcStat, NameWithBlanksAndParentheses) {
  struct Case {
    std::string line;
    std::optional<std::string> comm;
    std::uint32_t ppid = 0;
    std::uint64_t start = 0;
  };
  const Case cases[] = {
      {stat_line(12, "bash", 1, 555), "bash", 1, 555},
      {stat_line(13, "a) S 99 (b", 7, 8), "a) S 99 (b", 7, 8},
      {stat_line(14, "", 0, 9), "", 0, 9},
      {"15 (short) S 1 2 3\n", std::nullopt},
      {"x (a) " + stat_line(1, "b", 1, 1).substr(6), std::nullopt},
      {"16 no name S 1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_proc_stat(c.line);
    ASSERT_EQ(parsed.has_value(), c.comm.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->comm, *c.comm);
    EXPECT_EQ(parsed->ppid, c.ppid);
    EXPECT_EQ(parsed->start_time, c.start);
  }
}

TEST(ParseRealUid, FirstNumberOfTheUidLine) {
  struct Case {
    std::string status;
    std::optional<std::uint32_t> uid;
  };
  const Case cases[] = {
      {"Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n", 1000},
      {"Uid:\t0\t1000\t1000\t1000\n", 0},  // a set-user-id program: the real user counts
      {"Name:\tx\nUid:\t4294967295\t0\t0\t0", 4294967295u},
      {"Name:\tUid: 5\nGid:\t1\n", std::nullopt},
      {"Uid:\t-1\t0\t0\t0\n", std::nullopt},
      {"Uid:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_real_uid(c.status), c.uid) << c.status;
}

// A hand-made /proc tree: what the reader makes of odd entries and how its path cache follows processes.
class ScriptedProc : public ::testing::Test {
 protected:
  void process(std::uint32_t pid, std::string_view comm, std::uint32_t ppid, std::uint64_t start,
               std::optional<std::string> exe, std::optional<std::uint32_t> uid, std::uint64_t flags = 0x400000) {
    const fs::path d = dir_.path() / std::to_string(pid);
    fs::create_directories(d);
    std::ofstream(d / "stat") << stat_line(pid, comm, ppid, start, flags);
    fs::remove(d / "status");
    if (uid) std::ofstream(d / "status") << "Name:\t" << comm << "\nUid:\t" << *uid << "\t0\t0\t0\n";
    fs::remove(d / "exe");
    if (exe) fs::create_symlink(*exe, d / "exe");
  }
  store::testing::TempDir dir_;
};

TEST_F(ScriptedProc, ReadsTableAndFollowsPidReuse) {
  process(1, "systemd", 0, 10, "/usr/lib/systemd/systemd", 0);
  process(2, "kthreadd", 0, 10, std::nullopt, 0, 0x208040);  // kernel thread
  process(40, "zoom (x)", 1, 20, "/opt/zoom/zoom (deleted)", 1000);
  process(300, "teams-for-linu", 1, 30, "/opt/teams/teams-for-linux", 1000);
  process(301, "secret", 1, 30, std::nullopt, std::nullopt);  // exe and status unreadable: comm names it
  fs::create_directories(dir_.path() / "self");
  fs::create_directories(dir_.path() / "77");  // ended between listing and reading

  ProcfsProcessSource source(dir_.path());
  const std::vector<ProcessRecord> first{
      {1, std::nullopt, "systemd", "/usr/lib/systemd/systemd", 0},
      {40, 1, "zoom", "/opt/zoom/zoom", 1000},
      {300, 1, "teams-for-linux", "/opt/teams/teams-for-linux", 1000},
      {301, 1, "secret", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(source.list_processes(), first);

  // Same process: path and user are not read again. Pid 40 reused by a new process: its own. Pid 300 exec'd
  // another program (new comm): read again.
  process(1, "systemd", 0, 10, "/elsewhere/init", 5);
  process(40, "bash", 1, 99, "/usr/bin/bash", 2000);
  process(300, "helper", 1, 30, "/usr/bin/helper", 0);
  fs::remove_all(dir_.path() / "301");
  const std::vector<ProcessRecord> second{
      {1, std::nullopt, "systemd", "/usr/lib/systemd/systemd", 0},
      {40, 1, "bash", "/usr/bin/bash", 2000},
      {300, 1, "helper", "/usr/bin/helper", 0},
  };
  EXPECT_EQ(source.list_processes(), second);
}

// The real table narrowed to this test program and the processes it started (its descendants), so that
// other programs on the machine that match the catalog cannot change what the test sees.
class OwnTree final : public meeting::ProcessSource {
 public:
  explicit OwnTree(std::unique_ptr<meeting::ProcessSource> real) : real_(std::move(real)) {}
  std::uint32_t own_pid() override { return real_->own_pid(); }
  std::uint32_t own_uid() override { return real_->own_uid(); }
  std::vector<ProcessRecord> list_processes() override {
    auto all = real_->list_processes();
    std::map<std::uint32_t, std::optional<std::uint32_t>> parent;
    for (const auto& p : all) parent[p.pid] = p.ppid;
    const std::uint32_t root = own_pid();
    auto ours = [&](std::uint32_t pid) {
      for (std::size_t hops = 0; hops <= parent.size(); ++hops) {
        if (pid == root) return true;
        const auto up = parent.find(pid);
        if (up == parent.end() || !up->second) return false;
        pid = *up->second;
      }
      return false;
    };
    std::erase_if(all, [&](const ProcessRecord& p) { return !ours(p.pid); });
    return all;
  }

 private:
  std::unique_ptr<meeting::ProcessSource> real_;
};

// Copies of a real program under catalog names, run in a parent chain, read from the real /proc.
class RealProc : public ::testing::Test {
 protected:
  fs::path copy(const fs::path& program, const std::string& name) {
    const fs::path to = dir_.path() / name;
    fs::copy_file(program, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }
  test::ChildProcess spawn(const std::vector<std::string>& argv) {
    auto child = test::ChildProcess::spawn(argv);
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : test::ChildProcess();
  }
  // Polls the table until a process satisfies `pred` (a child may not have exec'd yet).
  template <class Pred>
  std::optional<ProcessRecord> await(ProcfsProcessSource& source, Pred pred) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      for (const auto& p : source.list_processes()) {
        if (pred(p)) return p;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  store::testing::TempDir dir_;
};

TEST_F(RealProc, ProcessesOfACatalogAppAreFoundThroughTheirParents) {
  const fs::path teams = copy("/bin/dash", "teams");
  const fs::path helper = copy("/bin/sleep", "helper");
  const fs::path zoom = copy("/bin/sleep", "zoom");
  const fs::path longer = copy("/bin/sleep", "a-very-long-meeting-app");
  // The trailing command keeps the shell from replacing itself with its last command.
  auto parent = spawn({teams.string(), "-c", helper.string() + " 60; true"});
  auto zoom_process = spawn({zoom.string(), "60"});
  auto long_process = spawn({longer.string(), "60"});

  auto source = std::make_unique<ProcfsProcessSource>();
  const auto zoom_pid = static_cast<std::uint32_t>(zoom_process.pid());
  ASSERT_TRUE(await(*source, [&](const ProcessRecord& p) { return p.pid == zoom_pid && p.name == "zoom"; }));
  fs::remove(zoom);  // the kernel now shows its path with " (deleted)"
  source = std::make_unique<ProcfsProcessSource>();
  const auto parent_pid = static_cast<std::uint32_t>(parent.pid());
  const auto child = await(*source, [&](const ProcessRecord& p) { return p.ppid == parent_pid && p.name == "helper"; });
  ASSERT_TRUE(child);
  // The shell's child is no child of ours: end it by its id, or it would outlive the test.
  struct EndByPid {
    pid_t pid;
    ~EndByPid() { kill(pid, SIGTERM); }
  } end_helper{static_cast<pid_t>(child->pid)};
  EXPECT_EQ(child->path, helper.string());
  const auto zoom_record = await(*source, [&](const ProcessRecord& p) { return p.pid == zoom_pid; });
  ASSERT_TRUE(zoom_record);
  EXPECT_EQ(zoom_record->name, "zoom");
  EXPECT_EQ(zoom_record->path, zoom.string());
  EXPECT_TRUE(fs::read_symlink("/proc/" + std::to_string(zoom_pid) + "/exe").string().ends_with(" (deleted)"));

  auto system = std::make_shared<meeting::FakeSystem>();
  system->microphone = {{}, true};
  system->sessions = std::vector<std::uint32_t>{child->pid};
  meeting::Catalog catalog = meeting::apply_catalog_overrides(
      meeting::load_builtin_catalog(), {{}, {{"long", "Long", "a-very-long-meeting-app"}}});
  meeting::MeetingDetector detector(std::move(catalog), std::make_unique<OwnTree>(std::move(source)),
                                    std::make_unique<meeting::FakeAudioAppsSource>(system));
  const auto scan = detector.scan_meeting_candidates();
  std::vector<std::string> running;
  for (const auto& c : scan.running) running.push_back(c.id);
  EXPECT_EQ(running.size(), 3u);
  for (const char* id : {"zoom", "teams", "long"}) {
    EXPECT_NE(std::find(running.begin(), running.end(), id), running.end()) << id;
  }
  ASSERT_EQ(scan.session_apps.size(), 1u);
  EXPECT_EQ(scan.session_apps[0].id, "teams");
  EXPECT_EQ(meeting::pick_meeting_candidate(scan),
            (meeting::MeetingDetection{"teams", "Microsoft Teams", meeting::Confidence::medium}));

  // Offered: the copies with a window, and the one playing, by their file names. Not offered: the shell,
  // which neither shows nor plays anything, and this test program, which does both.
  system->windows = {{zoom_pid, true, "Zoom"},
                     {static_cast<std::uint32_t>(long_process.pid()), true, "Long"},
                     {static_cast<std::uint32_t>(getpid()), true, "tests"}};
  system->sessions->push_back(static_cast<std::uint32_t>(getpid()));
  meeting::FakeWindowSource windows(system);
  const auto programs = detector.list_running_programs(windows);
  const std::string own = fs::read_symlink("/proc/self/exe").filename().string();
  auto listed = [&](std::string_view name) {
    return std::any_of(programs.begin(), programs.end(), [&](const auto& r) { return r.name == name; });
  };
  EXPECT_FALSE(listed(own));
  EXPECT_FALSE(listed("teams"));
  for (const char* name : {"helper", "zoom", "a-very-long-meeting-app"}) EXPECT_TRUE(listed(name)) << name;
}

// The real user of a process is read from /proc: a program another user runs is told apart from ours.
TEST_F(RealProc, RealUserOfEachProcess) {
  if (getuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  constexpr std::uint32_t kNobody = 65534;
  auto theirs = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "60"});
  auto ours = spawn({"sleep", "60"});
  ProcfsProcessSource source;
  EXPECT_EQ(source.own_uid(), getuid());
  const auto their_pid = static_cast<std::uint32_t>(theirs.pid());
  const auto our_pid = static_cast<std::uint32_t>(ours.pid());
  // setpriv replaces itself with sleep, which renames the process: the user is read anew then.
  const auto their_record =
      await(source, [&](const ProcessRecord& p) { return p.pid == their_pid && p.name == "sleep"; });
  ASSERT_TRUE(their_record);
  EXPECT_EQ(their_record->uid, kNobody);
  const auto our_record = await(source, [&](const ProcessRecord& p) { return p.pid == our_pid; });
  ASSERT_TRUE(our_record);
  EXPECT_EQ(our_record->uid, getuid());
}

}  // namespace
}  // namespace mavren::platform::procfs
