// What starting the client costs the user, against a bare WebKitGTK web view showing a small static page
// (startup_peer, built beside this program), measured side by side in the same run, taking turns. The
// peer runs twice: as it comes, and drawn without compositing as the client draws its pages.
//
// Every launch gets fresh private HOME and XDG folders, its own Xvfb and D-Bus session bus (started and
// stopped by PID) and no sound server (PULSE_SERVER names a socket nobody listens on). From the moment
// before fork/exec, this program watches:
//   shown     the program's window is mapped (what the user first sees, possibly still empty);
//   painted   the window shows the page's content: the screen's pixels in the window's rectangle (read with
//             MIT-SHM every few milliseconds, exactly as the user would see them) hold at least 16 distinct
//             colours. An empty window, whether the toolkit's grey, the web view's white or a page's bare
//             background, holds one or two; anti-aliased text holds dozens;
//   answered  the program's bridge hands the answer of the page's call back to the engine, for the client
//             its page's `net_status` call at load, for the peer its one command. startup_probe, preloaded
//             into both alike, notes that moment;
//   PSS       summed over the program and all its descendants (the web processes), from smaps_rollup, once
//             `--idle` seconds have passed after the page was ready (painted and answered). PSS splits a
//             page among all processes that map it, other programs' too: where other WebKit programs run
//             on the machine (other tests, other benchmarks), the same launch shows tens of MB less. So
//             the tree's resident memory with each physical page counted once (from pagemap) is shown
//             beside it: what the launch holds, whatever else runs.
// Each launch must paint and answer; at the end its window must still show content, and the peer's page
// must show the green box it draws from its command's answer. The CPU time the tree spends in the idle wait
// (its processes' own, and their children's once reaped: ffmpeg started by the client counts) is printed too.
//
// With --library N the sides are the client with an empty library and the client with N finished (already
// converted) recordings, and the idle wait is 30 s unless --idle says otherwise: what a large library costs
// in the first half minute after the page is ready (the goal: at most 1.2 times the empty library's CPU).
//
// With --input-method the sides are the client under the X input method (GTK_IM_MODULE=xim: its pages are
// drawn with compositing, which that input method needs) and under the toolkit's simple one, as it comes.
//
//   startup_bench [--repeat 7] [--idle 5] [--client PATH] [--keep DIR] [--library N] [--input-method]
//
// --keep writes each launch's first and last frames (PPM pictures) and the program's output into DIR; the output's
// first line is the launch's CLOCK_MONOTONIC time in nanoseconds, for reading the program's own timings.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/frame/folders.h"
#include "bench/library_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the probe's notes

constexpr int kContentColours = 16;
constexpr std::uint32_t kPeerAnswerColour = 0x00a040;  // the peer page's box once its command answered
constexpr auto kPoll = std::chrono::milliseconds(8);
constexpr auto kLaunchTimeout = std::chrono::seconds(60);

struct Options {
  int repeat = 7;
  int idle_seconds = 5;
  std::string client = STARTUP_BENCH_CLIENT;
  std::optional<fs::path> keep;
  int library = 0;  // recordings in the library of the second side (0: the usual sides)
  bool input_method = false;
};

struct Side {
  std::string name;
  std::string program;
  std::string argument;  // the program's one argument, or none
  std::string command;   // the page's call the probe watches
  bool peer = false;
  std::optional<fs::path> database;  // copied into the data folder before the launch
  std::string input_method{};         // GTK_IM_MODULE, when set
};

struct Launch {
  double shown = 0, painted = 0, answered = 0;  // seconds after fork
  std::map<std::string, double> pss_mb;         // per process name; "total" is the sum
  double resident_mb = 0;                       // the tree's physical pages, each counted once
  double idle_cpu_s = 0;                        // CPU time of the tree in the idle wait
  std::string failure;                          // empty when every check held
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---- The screen ----

// What the screen shows of one rectangle, through a shared-memory image of the root window.
class ScreenGrab {
 public:
  explicit ScreenGrab(Display* display) : display_(display) {}
  ~ScreenGrab() { release(); }
  ScreenGrab(const ScreenGrab&) = delete;
  ScreenGrab& operator=(const ScreenGrab&) = delete;

  // The pixels (0xRRGGBB) of the rectangle, or nothing when the server would not give them.
  const XImage* grab(int x, int y, int width, int height) {
    if (!image_ || image_->width != width || image_->height != height) {
      release();
      const int screen = DefaultScreen(display_);
      image_ = XShmCreateImage(display_, DefaultVisual(display_, screen),
                               static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, nullptr, &info_,
                               static_cast<unsigned>(width), static_cast<unsigned>(height));
      if (!image_) return nullptr;
      const auto bytes = static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(height);
      info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
      info_.readOnly = False;
      shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
      XShmAttach(display_, &info_);
      XSync(display_, False);
    }
    if (!XShmGetImage(display_, DefaultRootWindow(display_), image_, x, y, AllPlanes)) return nullptr;
    return image_;
  }

 private:
  void release() {
    if (!image_) return;
    XShmDetach(display_, &info_);
    XSync(display_, False);
    shmdt(info_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  Display* display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
};

std::uint32_t pixel(const XImage* image, int x, int y) {
  return static_cast<std::uint32_t>(XGetPixel(const_cast<XImage*>(image), x, y)) & 0xffffff;
}

// Distinct colours in the picture, counted up to `limit`.
int distinct_colours(const XImage* image, int limit) {
  std::vector<std::uint32_t> seen;
  for (int y = 0; y < image->height; ++y) {
    const char* line = image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
    const auto* row = reinterpret_cast<const std::uint32_t*>(line);
    for (int x = 0; x < image->width; ++x) {
      const std::uint32_t c = row[x] & 0xffffff;
      if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
      seen.push_back(c);
      if (static_cast<int>(seen.size()) >= limit) return limit;
    }
  }
  return static_cast<int>(seen.size());
}

std::size_t pixels_of(const XImage* image, std::uint32_t colour) {
  std::size_t n = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) n += pixel(image, x, y) == colour;
  return n;
}

void write_ppm(const fs::path& file, const XImage* image) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << image->width << ' ' << image->height << "\n255\n";
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const std::uint32_t c = pixel(image, x, y);
      const char rgb[3] = {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
      out.write(rgb, 3);
    }
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Windows come and go between listing and reading them; such errors are expected.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The largest viewable top-level window: the program's window (this display runs nothing else).
std::optional<Rect> shown_window(Display* display) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Rect> best;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.width < 100 || a.height < 100)
      continue;
    if (!best || a.width * a.height > best->width * best->height) best = Rect{a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return best;
}

// ---- Processes ----

struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
};

// A process's state and parent, or nothing when it is gone.
std::optional<ProcessStat> stat_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');  // the name may hold anything
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcessStat out;
  rest >> out.state >> out.parent;
  return out;
}

// A process that has not ended (a zombie has).
bool alive(pid_t pid) {
  const auto stat = stat_of(pid);
  return stat && stat->state != 'Z';
}

std::vector<pid_t> descendants(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    if (const auto stat = stat_of(pid); stat && stat->state != 'Z') children[stat->parent].push_back(pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = children[root];
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    out.push_back(pid);
    for (pid_t child : children[pid]) todo.push_back(child);
  }
  return out;
}

std::string process_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Proportional set size in MB, or nothing when the process is gone.
std::optional<double> pss_mb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      double kb = 0;
      rollup >> kb;
      return kb / 1024.0;
    }
    std::string skip;
    std::getline(rollup, skip);
  }
  return std::nullopt;
}

// CPU time (user + system) of the process and of its children it has reaped, in seconds; 0 when it is gone.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime, cutime, cstime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double tree_cpu_seconds(pid_t root) {
  double total = cpu_seconds(root);
  for (pid_t p : descendants(root)) total += cpu_seconds(p);
  return total;
}

// The physical pages the processes hold in memory, each counted once however many of them map it (needs
// root, as the frame numbers do), in MB.
double resident_once_mb(const std::vector<pid_t>& pids) {
  std::vector<std::uint64_t> frames;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (pid_t pid : pids) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::string line;
    std::vector<std::uint64_t> entries;
    while (std::getline(maps, line)) {
      std::uint64_t from = 0, to = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || to <= from) continue;
      entries.resize((to - from) / page);
      const auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
      const auto at = static_cast<off_t>(from / page * sizeof(std::uint64_t));
      if (pread(pagemap, entries.data(), static_cast<size_t>(bytes), at) != bytes) continue;
      for (std::uint64_t e : entries) {
        const std::uint64_t frame = e & ((1ULL << 55) - 1);
        if ((e >> 63) & 1 && frame) frames.push_back(frame);  // present in memory, frame number readable
      }
    }
    close(pagemap);
  }
  std::sort(frames.begin(), frames.end());
  const auto distinct = std::unique(frames.begin(), frames.end()) - frames.begin();
  return static_cast<double>(distinct) * static_cast<double>(page) / (1024.0 * 1024.0);
}

// Ends the launched program, then whatever of its process tree outlives it, each by its PID.
void stop_tree(pid_t pid) {
  std::vector<pid_t> rest = descendants(pid);
  kill(pid, SIGTERM);
  bool reaped = false;
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = waitpid(pid, nullptr, WNOHANG) == pid;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (int sig : {0, SIGTERM, SIGKILL}) {
    for (pid_t p : rest)
      if (sig && alive(p)) kill(p, sig);
    for (int i = 0; i < 60 && std::any_of(rest.begin(), rest.end(), alive); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::none_of(rest.begin(), rest.end(), alive)) return;
  }
}

std::optional<long long> read_note(const fs::path& file) {
  std::ifstream in(file);
  long long ns = 0;
  if (in >> ns) return ns;
  return std::nullopt;
}

// ---- One launch ----

Launch launch(const Side& side, const Options& options, int run) {
  Launch result;
  mavren::test::TempDir root;
  for (const char* folder : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / folder);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  if (side.database) {
    const fs::path data = root / "data" / std::string(mavren::app::kAppIdentifier);
    fs::create_directories(data);
    fs::copy_file(*side.database, data / "mavren.db");
  }
  auto session = mavren::test::XSession::start();  // names its display and bus in this process's environment
  if (!session) {
    result.failure = session.error();
    return result;
  }
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["HOME"] = root / "home";
  env["XDG_DATA_HOME"] = root / "data";
  env["XDG_CONFIG_HOME"] = root / "config";
  env["XDG_CACHE_HOME"] = root / "cache";
  env["XDG_RUNTIME_DIR"] = root / "run";
  env["PULSE_SERVER"] = "unix:" + (root / "run" / "no-sound-server").string();
  env["LD_PRELOAD"] = STARTUP_BENCH_PROBE;
  env["STARTUP_PROBE_FILE"] = root / "answered";
  env["STARTUP_PROBE_COMMAND"] = side.command;
  if (!side.input_method.empty()) env["GTK_IM_MODULE"] = side.input_method;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = side.program;
  std::string argument = side.argument;
  char* argv[] = {program.data(), argument.empty() ? nullptr : argument.data(), nullptr};
  const std::string log = root / "output.log";

  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    result.failure = "cannot write " + log;
    return result;
  }
  Display* display = XOpenDisplay((*session)->display().c_str());
  if (!display || !XShmQueryExtension(display)) {
    if (display) XCloseDisplay(display);
    close(out);
    result.failure = "the display " + (*session)->display() + " cannot be read through MIT-SHM";
    return result;
  }
  std::optional<ScreenGrab> grab;
  grab.emplace(display);

  const pid_t parent = getpid();
  const Clock::time_point start = Clock::now();
  const std::string launched = std::to_string(std::chrono::nanoseconds(start.time_since_epoch()).count()) + "\n";
  if (write(out, launched.data(), launched.size()) != static_cast<ssize_t>(launched.size())) std::perror("launch time");
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(out);

  std::optional<Clock::time_point> shown, painted, answered;
  std::optional<Rect> window;
  const auto deadline = start + kLaunchTimeout;
  while ((!painted || !answered) && Clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::ifstream in(log);
      std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      result.failure = "the program ended during start-up; its output: " +
                       output.substr(output.size() > 600 ? output.size() - 600 : 0);
      break;
    }
    if (!painted) {
      window = shown_window(display);
      const bool first = window && !shown;
      if (first) shown = Clock::now();
      if (window) {
        const XImage* image = grab->grab(window->x, window->y, window->width, window->height);
        if (image && first && options.keep)
          write_ppm(*options.keep / (side.name + "-" + std::to_string(run) + "-shown.ppm"), image);
        if (image && distinct_colours(image, kContentColours) >= kContentColours) painted = Clock::now();
      }
    }
    if (!answered) {
      if (auto ns = read_note(root / "answered")) {
        answered = Clock::time_point(std::chrono::nanoseconds(*ns));
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  if (result.failure.empty() && (!painted || !answered))
    result.failure = std::string(!painted ? "the page never painted" : "the bridge never answered") + " within " +
                     std::to_string(kLaunchTimeout.count()) + " s";

  if (result.failure.empty()) {
    result.shown = seconds_between(start, *shown);
    result.painted = seconds_between(start, *painted);
    result.answered = seconds_between(start, *answered);
    const double cpu_at_ready = tree_cpu_seconds(pid);
    std::this_thread::sleep_until(std::max(*painted, *answered) + std::chrono::seconds(options.idle_seconds));
    result.idle_cpu_s = tree_cpu_seconds(pid) - cpu_at_ready;
    double total = 0;
    std::vector<pid_t> tree = descendants(pid);
    tree.insert(tree.begin(), pid);
    for (pid_t p : tree) {
      const auto mb = pss_mb(p);
      if (!mb) continue;
      std::string name = p == pid ? std::string("program") : process_name(p);
      result.pss_mb[name] += *mb;
      total += *mb;
    }
    result.pss_mb["total"] = total;
    result.resident_mb = resident_once_mb(tree);
    // The output: the page is still on the screen, and the peer's shows its command's answer.
    window = shown_window(display);
    const XImage* image = window ? grab->grab(window->x, window->y, window->width, window->height) : nullptr;
    if (!image || distinct_colours(image, kContentColours) < kContentColours) {
      result.failure = "the window no longer shows the page";
    } else if (side.peer && pixels_of(image, kPeerAnswerColour) < 1000) {
      result.failure = "the peer's page does not show its command's answer";
    }
    if (image && options.keep) write_ppm(*options.keep / (side.name + "-" + std::to_string(run) + ".ppm"), image);
  }
  stop_tree(pid);
  if (options.keep)
    fs::copy_file(log, *options.keep / (side.name + "-" + std::to_string(run) + ".log"),
                  fs::copy_options::overwrite_existing);
  grab.reset();
  XCloseDisplay(display);
  return result;
}

// ---- Figures ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::vector<double> figure(const std::vector<Launch>& launches, double Launch::*field) {
  std::vector<double> out;
  for (const auto& l : launches) out.push_back(l.*field);
  return out;
}

std::vector<double> pss_figure(const std::vector<Launch>& launches, const std::string& name) {
  std::vector<double> out;
  for (const auto& l : launches) {
    auto it = l.pss_mb.find(name);
    out.push_back(it == l.pss_mb.end() ? 0 : it->second);
  }
  return out;
}

// The sides' figures side by side, and the client's over each peer's.
void print_row(const char* what, const char* unit, const std::vector<std::vector<double>>& sides) {
  std::printf("%-22s", what);
  for (const auto& v : sides) std::printf(" %8.3f (%7.3f)", median(v), minimum(v));
  for (std::size_t i = 1; i < sides.size(); ++i)
    std::printf(" %6.2f (%4.2f)", median(sides[0]) / median(sides[i]), minimum(sides[0]) / minimum(sides[i]));
  std::printf("  %s\n", unit);
}

Options parse(int argc, char** argv) {
  Options options;
  bool idle_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--repeat") options.repeat = std::max(1, std::stoi(value()));
    else if (arg == "--idle") options.idle_seconds = std::max(0, std::stoi(value())), idle_given = true;
    else if (arg == "--client") options.client = value();
    else if (arg == "--keep") options.keep = value();
    else if (arg == "--library") options.library = std::max(0, std::stoi(value()));
    else if (arg == "--input-method") options.input_method = true;
    else {
      std::fprintf(stderr, "usage: startup_bench [--repeat N] [--idle SECONDS] [--client PATH] [--keep DIR]"
                           " [--library N] [--input-method]\n");
      std::exit(2);
    }
  }
  if (options.keep) fs::create_directories(*options.keep);
  if (options.library > 0 && !idle_given) options.idle_seconds = 30;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  XSetErrorHandler(&ignore_x_error);
  // The goal is set against the bare web view as it comes; the same view drawn without compositing, as the
  // client draws its pages, shows what of the difference is the client's own.
  std::vector<Side> sides = {
      {"client", options.client, "", "net_status", false, std::nullopt},
      {"peer", STARTUP_BENCH_PEER, "", "ping", true, std::nullopt},
      {"peer-nc", STARTUP_BENCH_PEER, "--no-compositing", "ping", true, std::nullopt},
  };
  mavren::test::TempDir library;
  if (options.library > 0) {
    const fs::path database = library / "mavren.db";
    if (!mavren::bench::make_library(database, options.library)) {
      std::fprintf(stderr, "cannot make a library of %d recordings\n", options.library);
      return 1;
    }
    sides = {{"empty", options.client, "", "net_status", false, std::nullopt},
             {"library", options.client, "", "net_status", false, database}};
  }
  if (options.input_method) {
    sides = {{"xim", options.client, "", "net_status", false, std::nullopt, "xim"},
             {"simple", options.client, "", "net_status", false, std::nullopt, "gtk-im-context-simple"}};
  }
  std::vector<std::vector<Launch>> launches(sides.size());
  bool failed = false;
  std::printf("%-4s %-7s %8s %8s %8s %9s %9s %8s  %s\n", "run", "side", "shown", "painted", "answered", "PSS MB",
              "once MB", "idle CPU", "PSS by process");
  for (int run = 1; run <= options.repeat; ++run) {
    // The sides take turns going first.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t index = (k + static_cast<std::size_t>(run - 1)) % sides.size();
      const Side& side = sides[index];
      Launch l = launch(side, options, run);
      if (!l.failure.empty()) {
        std::printf("%-4d %-7s failed: %s\n", run, side.name.c_str(), l.failure.c_str());
        failed = true;
        continue;
      }
      std::string parts;
      for (const auto& [name, mb] : l.pss_mb)
        if (name != "total") parts += name + " " + std::to_string(static_cast<int>(mb + 0.5)) + "  ";
      std::printf("%-4d %-7s %8.3f %8.3f %8.3f %9.1f %9.1f %8.3f  %s\n", run, side.name.c_str(), l.shown, l.painted,
                  l.answered, l.pss_mb["total"], l.resident_mb, l.idle_cpu_s, parts.c_str());
      std::fflush(stdout);
      launches[index].push_back(std::move(l));
    }
  }
  if (std::any_of(launches.begin(), launches.end(), [](const auto& v) { return v.empty(); })) return 1;
  auto each = [&](auto figure_of) {
    std::vector<std::vector<double>> out;
    for (const auto& side : launches) out.push_back(figure_of(side));
    return out;
  };
  std::printf("\n%-22s", "median (min)");
  for (const auto& side : sides) std::printf(" %18s", side.name.c_str());
  for (std::size_t i = 1; i < sides.size(); ++i) std::printf(" %13s", ("client/" + sides[i].name).c_str());
  std::printf("\n");
  print_row("window shown", "s", each([](const auto& v) { return figure(v, &Launch::shown); }));
  print_row("page content painted", "s", each([](const auto& v) { return figure(v, &Launch::painted); }));
  print_row("bridge answered", "s", each([](const auto& v) { return figure(v, &Launch::answered); }));
  print_row("PSS, all processes", "MB", each([](const auto& v) { return pss_figure(v, "total"); }));
  print_row("resident, pages once", "MB", each([](const auto& v) { return figure(v, &Launch::resident_mb); }));
  print_row(("CPU in " + std::to_string(options.idle_seconds) + " s idle").c_str(), "s",
            each([](const auto& v) { return figure(v, &Launch::idle_cpu_s); }));
  print_row("PSS, the program", "MB", each([](const auto& v) { return pss_figure(v, "program"); }));
  for (const char* web : {"WebKitWebProces", "WebKitNetworkPr"})
    print_row(web, "MB", each([web](const auto& v) { return pss_figure(v, web); }));
  if (options.library > 0) {
    const auto cpu = each([](const auto& v) { return figure(v, &Launch::idle_cpu_s); });
    std::printf("\nlibrary / empty, CPU in the %d s after the page was ready (medians): %.2f (goal: at most 1.2)\n",
                options.idle_seconds, median(cpu[1]) / median(cpu[0]));
  }
  return failed ? 1 : 0;
}
