// Ranged PUT throughput against the curl program sending the same range in the same run.
//
// Work: 1 GiB starting at 1 MiB of a file of 1 GiB + 2 MiB (every byte written, a pattern that depends on the
// byte's place, so a shifted, repeated or lost stretch shows), sent by PUT over HTTPS to an in-process loopback
// server that compares every byte of the body with the range's without keeping it. Ours is the whole
// upload_put path (checks, open, streamed body, progress), run in a child process of its own (this program
// again, with --put-child); curl uploads a file holding exactly the same bytes (it has no option to send part
// of a file). Each side runs kRepeats times, alternating; reported: median and best MB/s of each (wall time
// of the child, from its start to its end), the ratio of the medians (ours / curl, goal >= 0.9) and each
// child's peak resident memory (wait4). The benchmark's own time is ours, summed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "checked_main.h"
#include "app/cloud/upload_put.h"
#include "net/testing/loopback_server.h"

namespace {

namespace fs = std::filesystem;
using namespace mavren;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kOffset = kMiB;
constexpr std::uint64_t kLength = 1024 * kMiB;
constexpr int kRepeats = 3;

struct Received {
  std::uint64_t bytes = 0;
  bool same = true;  // every byte so far equals the range's
  std::string content_length;
};

// The range as the server expects it, mapped from the file curl sends (memcmp keeps up with either side).
const char* g_expected = nullptr;

std::mutex g_mutex;
Received g_last;  // guarded by g_mutex

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A file of `size` bytes whose byte at x equals the byte at `shift` + x of a file made with shift 0: each
// 8-byte word is a mix of its place (shift a multiple of 8).
void make_file(const fs::path& path, std::uint64_t size, std::uint64_t shift) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::vector<std::uint64_t> block(kMiB / 8);
  for (std::uint64_t at = 0; at < size; at += kMiB) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      std::uint64_t z = (at + shift) / 8 + i + 0x9e3779b97f4a7c15ull;  // splitmix64 of the word's place
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      block[i] = z ^ (z >> 31);
    }
    const auto n = static_cast<size_t>(std::min<std::uint64_t>(kMiB, size - at));
    if (::pwrite(fd, block.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
  }
  ::close(fd);
}

struct ChildRun {
  double seconds = -1;  // -1 when it failed
  long peak_rss_kib = 0;
};

// Runs `argv` as a child process: its wall time and peak resident memory.
ChildRun run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  ChildRun run;
  run.peak_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// The child side of ours: one upload_put of the range, exit 0 when it succeeded.
int put_child(const std::string& url, const fs::path& ca_file, const fs::path& file) {
  net::set_test_ca_file(ca_file);
  Runtime runtime;
  app::UploadPutState puts;
  app::UploadEnv env;
  env.runtime = &runtime;
  env.recordings_dir = [&]() -> expected<fs::path, CommandError> { return file.parent_path(); };
  env.emit_progress = [](const json::Value&) {};
  env.user_agent = &app::build_user_agent;
  env.clock = system_clock().get();
  app::PutRequest req{"bench", url, {}, file.string(), kOffset, kLength};
  std::promise<expected<app::PutResult, CommandError>> done;
  asio::co_spawn(runtime.executor(), app::upload_put_with(puts, req, env),
                 [&](std::exception_ptr, expected<app::PutResult, CommandError> r) { done.set_value(std::move(r)); });
  return done.get_future().get() ? 0 : 1;
}

Received take_last() {
  std::lock_guard lock(g_mutex);
  Received r = g_last;
  g_last = Received{};
  return r;
}

void BM_RangedPut1GiB(benchmark::State& state) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("mavren-upload-bench-" + std::to_string(rd()));
  fs::create_directories(dir / "recordings");
  fs::path file = dir / "recordings" / "big.wav";
  make_file(file, kLength + 2 * kMiB, 0);
  // curl cannot send a range of a file by itself; it gets a file that holds exactly the range.
  fs::path range_copy = dir / "range.bin";
  make_file(range_copy, kLength, kOffset);
  const int range_fd = ::open(range_copy.c_str(), O_RDONLY);
  void* mapped = ::mmap(nullptr, kLength, PROT_READ, MAP_SHARED, range_fd, 0);
  ::close(range_fd);
  if (mapped == MAP_FAILED) {
    state.SkipWithError("cannot map the range");
    return;
  }
  g_expected = static_cast<const char*>(mapped);

  net::testing::LoopbackServer server;
  server.server().Put("/object", [](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    Received got;
    got.content_length = req.get_header_value("Content-Length");
    reader([&](const char* data, size_t n) {
      got.same = got.same && got.bytes + n <= kLength && std::memcmp(data, g_expected + got.bytes, n) == 0;
      got.bytes += n;
      return true;
    });
    {
      std::lock_guard lock(g_mutex);
      g_last = got;
    }
    res.status = 200;
    res.set_header("ETag", "\"bench\"");
  });
  if (!server.start()) {
    state.SkipWithError("loopback server did not start");
    return;
  }
  net::set_test_ca_file(server.ca_file());
  const std::string url = server.url("/object?X-Amz-Signature=bench");

  const std::vector<std::string> ours = {"/proc/self/exe", "--put-child", url, server.ca_file().string(),
                                         file.string()};
  const std::vector<std::string> theirs = {"curl", "-sS", "-o", "/dev/null", "--cacert", server.ca_file().string(),
                                           "-T", range_copy.string(), "-H", "Expect:", url};

  std::vector<double> ours_mbps, curl_mbps, ours_rss, curl_rss;
  for (auto _ : state) {
    double ours_seconds = 0;
    for (int i = 0; i < kRepeats; ++i) {
      // The sides take turns going first.
      ChildRun a, b;
      Received ra, rb;
      if (i % 2 == 0) {
        a = run_child(ours), ra = take_last();
        b = run_child(theirs), rb = take_last();
      } else {
        b = run_child(theirs), rb = take_last();
        a = run_child(ours), ra = take_last();
      }
      if (a.seconds < 0 || b.seconds < 0 || ra.bytes != kLength || rb.bytes != kLength || !ra.same || !rb.same ||
          ra.content_length != rb.content_length) {
        state.SkipWithError("an upload failed, or a body differs from the range");
        break;
      }
      ours_seconds += a.seconds;
      ours_mbps.push_back(kLength / kMiB / a.seconds);
      curl_mbps.push_back(kLength / kMiB / b.seconds);
      ours_rss.push_back(a.peak_rss_kib / 1024.0);
      curl_rss.push_back(b.peak_rss_kib / 1024.0);
    }
    state.SetIterationTime(ours_seconds);
  }
  if (!ours_mbps.empty()) {
    state.counters["ours_MiBps_median"] = median(ours_mbps);
    state.counters["ours_MiBps_best"] = *std::max_element(ours_mbps.begin(), ours_mbps.end());
    state.counters["curl_MiBps_median"] = median(curl_mbps);
    state.counters["curl_MiBps_best"] = *std::max_element(curl_mbps.begin(), curl_mbps.end());
    state.counters["ratio_ours_to_curl"] = median(ours_mbps) / median(curl_mbps);
    state.counters["ours_peak_rss_MiB"] = median(ours_rss);
    state.counters["curl_peak_rss_MiB"] = median(curl_rss);
  }
  ::munmap(mapped, kLength);
  server.stop();
  net::set_test_ca_file({});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_RangedPut1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--put-child") return put_child(argv[2], argv[3], argv[4]);
  return mavren::bench::run_checked_benchmarks(argc, argv);
}
