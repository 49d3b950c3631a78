// What listing the library costs the page: `recordings_list` called from the client's own page through the
// real bridge (the real client in a real web view: command, store, JSON, the ipc scheme, the page's parse),
// timed in the page, against the store's own listing of the same file in this process, in the same run,
// the sides taking turns going first. The goal: the whole call within 2 times the store's listing.
//
// For each library size a store of that many finished recordings is made (library_fixture.h), the client is
// started on it under WebKitWebDriver with fresh private HOME and XDG folders, its own Xvfb and D-Bus session
// bus (started and stopped by PID) and no sound server, and the page is driven through the driver. Each
// call's output is checked: the page's list and the store's hold the same recordings in the same order
// (their count and a hash of their ids in order), and the count is the library's. A failed check makes the
// program exit 1.
//
//   bridge_list_bench [--repeat 5] [--sizes 10000,50000] [--client PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/frame/folders.h"
#include "bench/library_fixture.h"
#include "store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr time_t kCallTimeoutSeconds = 600;  // one call of a 50,000-recording list on a loaded machine

struct Options {
  int repeat = 5;
  std::vector<int> sizes = {10000, 50000};
  std::string client = BRIDGE_LIST_BENCH_CLIENT;
};

// FNV-1a (32 bits) over each id's bytes and a 0 after each: the same in the page (ids are ASCII).
std::uint32_t ids_hash(const std::vector<std::string>& ids) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (const auto& id : ids) {
    for (char c : id) mix(static_cast<unsigned char>(c));
    mix(0);
  }
  return h;
}

// The page's call, timed from before the call to its parsed answer; the hash is taken after the time.
constexpr const char* kPageCall = R"js(
const started = performance.now();
return window.mavren.invoke("recordings_list", {}).then((list) => {
  const ms = performance.now() - started;
  let h = 2166136261;
  const mix = (c) => { h = Math.imul(h ^ c, 16777619) >>> 0; };
  for (const r of list) {
    for (let i = 0; i < r.id.length; ++i) mix(r.id.charCodeAt(i));
    mix(0);
  }
  return { ms, count: list.length, hash: h };
}, (error) => ({ error: JSON.stringify(error) }));
)js";

struct Listing {
  double ms = 0;
  std::size_t count = 0;
  std::uint32_t hash = 0;
};

int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

// WebKitWebDriver in a process group of its own (the client it launches is in it too), ended by its PID and
// that group when this goes.
class Driver {
 public:
  Driver(const std::map<std::string, std::string>& env, const fs::path& log) : port_(free_port()) {
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "WebKitWebDriver";
    std::string port = "--port=" + std::to_string(port_);
    char* argv[] = {program.data(), port.data(), nullptr};
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execvpe(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(kCallTimeoutSeconds, 0);
    http_->set_write_timeout(kCallTimeoutSeconds, 0);
  }
  ~Driver() {
    if (pid_ <= 0) return;
    for (int sig : {SIGTERM, SIGKILL}) {
      kill(-pid_, sig);
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          kill(-pid_, SIGKILL);  // whatever of the group outlived the driver
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The W3C answer's "value", or an error text.
  std::optional<Json> request(const std::string& method, const std::string& path, const Json& body,
                              std::string& error) {
    httplib::Result result = method == "GET"      ? http_->Get(path)
                             : method == "DELETE" ? http_->Delete(path)
                                                  : http_->Post(path, body.dump(), "application/json");
    if (!result) {
      error = method + " " + path + ": " + httplib::to_string(result.error());
      return std::nullopt;
    }
    Json answer = Json::parse(result->body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("value")) {
      error = method + " " + path + ": " + result->body.substr(0, 300);
      return std::nullopt;
    }
    if (result->status != 200) {
      error = method + " " + path + ": " + answer["value"].dump().substr(0, 300);
      return std::nullopt;
    }
    return answer["value"];
  }

  bool ready() {
    std::string ignored;
    auto status = request("GET", "/status", Json::object(), ignored);
    return status && status->value("ready", false);
  }

 private:
  int port_;
  pid_t pid_ = -1;
  std::unique_ptr<httplib::Client> http_;
};

// The client started by the driver on a copy of `library`, its page ready; runs scripts in that page.
class PageSession {
 public:
  static std::unique_ptr<PageSession> start(const Options& options, const fs::path& library, std::string& error) {
    auto page = std::unique_ptr<PageSession>(new PageSession());
    for (const char* folder : {"home", "data", "config", "cache", "run"}) fs::create_directories(page->root_ / folder);
    fs::permissions(page->root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    page->data_ = page->root_ / "data" / std::string(mavren::app::kAppIdentifier);
    fs::create_directories(page->data_);
    fs::copy_file(library, page->database());
    auto session = mavren::test::XSession::start();  // names its display and bus in this process's environment
    if (!session) {
      error = session.error();
      return nullptr;
    }
    page->x_ = std::move(*session);
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = page->root_ / "home";
    env["XDG_DATA_HOME"] = page->root_ / "data";
    env["XDG_CONFIG_HOME"] = page->root_ / "config";
    env["XDG_CACHE_HOME"] = page->root_ / "cache";
    env["XDG_RUNTIME_DIR"] = page->root_ / "run";
    env["NO_AT_BRIDGE"] = "1";
    env["PULSE_SERVER"] = "unix:" + (page->root_ / "run" / "no-sound-server").string();
    page->driver_ = std::make_unique<Driver>(env, page->root_ / "driver.log");
    const auto deadline = Clock::now() + kStartTimeout;
    while (!page->driver_->ready()) {
      if (Clock::now() > deadline) {
        error = "WebKitWebDriver did not start";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Json capabilities = {{"capabilities",
                                {{"alwaysMatch",
                                  {{"browserName", "mavren-client"},
                                   {"webkitgtk:browserOptions",
                                    {{"binary", options.client}, {"args", Json::array({"--automation"})}}}}}}}};
    auto created = page->driver_->request("POST", "/session", capabilities, error);
    if (!created) return nullptr;
    page->session_ = "/session/" + (*created)["sessionId"].get<std::string>();
    // The page is ready once its bridge and its areas are there.
    while (true) {
      auto ready = page->run("return !!(window.mavren && document.querySelector('#nav-library'))", error);
      if (ready && *ready == true) break;
      if (Clock::now() > deadline) {
        if (error.empty()) error = "the page did not come up";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return page;
  }

  ~PageSession() {
    std::string ignored;
    if (driver_ && !session_.empty()) driver_->request("DELETE", session_, Json::object(), ignored);
    driver_.reset();
  }

  fs::path database() const { return data_ / "mavren.db"; }

  // Runs `script` as a function body in the page; a returned promise is awaited.
  std::optional<Json> run(const std::string& script, std::string& error) {
    return driver_->request("POST", session_ + "/execute/sync", {{"script", script}, {"args", Json::array()}}, error);
  }

  std::optional<Listing> list(std::string& error) {
    auto answer = run(kPageCall, error);
    if (!answer) return std::nullopt;
    if (answer->contains("error")) {
      error = "the call was refused: " + (*answer)["error"].get<std::string>();
      return std::nullopt;
    }
    return Listing{(*answer)["ms"].get<double>(), (*answer)["count"].get<std::size_t>(),
                   (*answer)["hash"].get<std::uint32_t>()};
  }

 private:
  PageSession() = default;
  mavren::test::TempDir root_;
  fs::path data_;
  std::unique_ptr<mavren::test::XSession> x_;
  std::unique_ptr<Driver> driver_;
  std::string session_;
};

// The store's own listing: what the command asks of it for nobody signed in, timed alone.
std::optional<Listing> store_list(mavren::store::Store& store, std::string& error) {
  const auto started = Clock::now();
  auto rows = store.list_recordings_for_owner(std::nullopt);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!rows) {
    error = rows.error().display();
    return std::nullopt;
  }
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.id);
  return Listing{ms, ids.size(), ids_hash(ids)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--repeat") {
      options.repeat = std::max(1, std::stoi(value()));
    } else if (arg == "--client") {
      options.client = value();
    } else if (arg == "--sizes") {
      options.sizes.clear();
      std::stringstream list(value());
      for (std::string size; std::getline(list, size, ',');) options.sizes.push_back(std::max(1, std::stoi(size)));
    } else {
      std::fprintf(stderr, "usage: bridge_list_bench [--repeat N] [--sizes N,N...] [--client PATH]\n");
      std::exit(2);
    }
  }
  return options;
}

struct Figures {
  int size = 0;
  double first_page_ms = 0;
  std::vector<double> page, store, ratio;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  bool failed = false;
  std::vector<Figures> all;
  for (const int size : options.sizes) {
    mavren::test::TempDir made;
    const fs::path library = made / "mavren.db";
    if (!mavren::bench::make_library(library, size)) {
      std::fprintf(stderr, "cannot make a library of %d recordings\n", size);
      return 1;
    }
    std::string error;
    auto page = PageSession::start(options, library, error);
    if (!page) {
      std::printf("%d recordings: the client did not start: %s\n", size, error.c_str());
      failed = true;
      continue;
    }
    auto store = mavren::store::Store::open(page->database());
    if (!store) {
      std::printf("%d recordings: cannot open the store: %s\n", size, store.error().display().c_str());
      failed = true;
      continue;
    }
    Figures figures{size, 0, {}, {}, {}};
    // Each listing must hold the library's recordings, the page's the same as the store's.
    auto check = [&](const char* side, int run, const std::optional<Listing>& got,
                     const std::optional<Listing>& against) {
      std::string problem;
      if (!got) problem = error;
      else if (got->count != static_cast<std::size_t>(size))
        problem = std::to_string(got->count) + " recordings listed";
      else if (against && (got->count != against->count || got->hash != against->hash))
        problem = "not the store's recordings in the store's order";
      if (problem.empty()) return true;
      std::printf("%d recordings, run %d, %s: failed: %s\n", size, run, side, problem.c_str());
      failed = true;
      return false;
    };
    // The first call (the page's and the engine's first large answer) apart, then the timed turns.
    const auto first_store = store_list(**store, error);
    const auto first_page = page->list(error);
    if (!check("store", 0, first_store, std::nullopt) || !check("page", 0, first_page, first_store)) continue;
    figures.first_page_ms = first_page->ms;
    std::printf("%-7s %-4s %10s %10s %8s\n", "size", "run", "page ms", "store ms", "ratio");
    std::printf("%-7d %-4s %10.1f %10.1f %8.2f\n", size, "1st", first_page->ms, first_store->ms,
                first_page->ms / first_store->ms);
    for (int run = 1; run <= options.repeat; ++run) {
      std::optional<Listing> from_page, from_store;
      if (run % 2) {
        from_page = page->list(error);
        from_store = store_list(**store, error);
      } else {
        from_store = store_list(**store, error);
        from_page = page->list(error);
      }
      if (!check("store", run, from_store, std::nullopt) || !check("page", run, from_page, from_store)) continue;
      figures.page.push_back(from_page->ms);
      figures.store.push_back(from_store->ms);
      figures.ratio.push_back(from_page->ms / from_store->ms);
      std::printf("%-7d %-4d %10.1f %10.1f %8.2f\n", size, run, from_page->ms, from_store->ms, figures.ratio.back());
      std::fflush(stdout);
    }
    if (!figures.page.empty()) all.push_back(std::move(figures));
  }
  std::printf("\n%-7s %22s %22s %16s %14s\n", "size", "page ms median (min)", "store ms median (min)",
              "page/store", "page 1st call");
  for (const auto& f : all) {
    const double ratio = median(f.page) / median(f.store);
    std::printf("%-7d %13.1f (%6.1f) %13.1f (%6.1f) %9.2f (%4.2f) %11.1f ms  goal 2: %s\n", f.size, median(f.page),
                minimum(f.page), median(f.store), minimum(f.store), ratio, minimum(f.ratio), f.first_page_ms,
                ratio <= 2.0 ? "met" : "not met");
  }
  return failed || all.size() != options.sizes.size() ? 1 : 0;
}
