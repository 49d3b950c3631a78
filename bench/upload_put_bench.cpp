// Ranged PUT throughput against the curl program sending the same range in the same run.
//
// Work: 1 GiB starting at 1 MiB of a file of 1 GiB + 2 MiB (sparse, with a marked 4 KiB block every MiB so the
// offsets show in the checksum), sent by PUT over HTTPS to an in-process loopback server that counts and hashes
// the body without keeping it. Ours is the whole upload_put path (checks, open, streamed body, progress);
// curl uploads a file holding exactly the same bytes (it has no option to send part of a file). Each side runs
// kRepeats times, alternating; reported: median and best MB/s of each, the ratio of the medians
// (ours / curl, goal >= 0.9) and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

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
  // FNV-1a over the first 64 bytes of every MiB of the body (where the marks lie), so checking costs the
  // server next to nothing and does not cap either side's throughput.
  std::uint64_t hash = 1469598103934665603ull;
  std::string content_length;
};

std::mutex g_mutex;
Received g_last;  // guarded by g_mutex

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A sparse file of `size` bytes whose byte at `shift` + x equals the byte at x of a file made with shift 0.
void make_file(const fs::path& path, std::uint64_t size, std::uint64_t shift) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  std::string block(4096, '\0');
  for (std::uint64_t at = 0; at < size; at += kMiB) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(((at + shift) / kMiB + i) % 251);
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(block.size())) {
      std::abort();
    }
  }
  ::close(fd);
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

  net::testing::LoopbackServer server;
  server.server().Put("/object", [](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    Received got;
    got.content_length = req.get_header_value("Content-Length");
    reader([&](const char* data, size_t n) {
      for (size_t i = 0; i < n;) {
        std::uint64_t in_mib = (got.bytes + i) % kMiB;
        if (in_mib < 64) {
          got.hash = (got.hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
          ++i;
        } else {
          i += static_cast<size_t>(kMiB - in_mib);
        }
      }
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

  Runtime runtime;
  app::UploadPutState puts;
  std::atomic<int> events{0};
  app::UploadEnv env;
  env.runtime = &runtime;
  env.recordings_dir = [&]() -> expected<fs::path, CommandError> { return dir / "recordings"; };
  env.emit_progress = [&](const json::Value&) { ++events; };
  env.user_agent = &app::build_user_agent;
  env.clock = system_clock().get();

  auto ours = [&]() -> double {
    app::PutRequest req{"bench", url, {}, file.string(), kOffset, kLength};
    std::promise<expected<app::PutResult, CommandError>> done;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(runtime.executor(), app::upload_put_with(puts, req, env),
                   [&](std::exception_ptr, expected<app::PutResult, CommandError> r) { done.set_value(std::move(r)); });
    auto result = done.get_future().get();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result ? s : -1;
  };
  auto theirs = [&]() -> double {
    std::string command = "curl -sS -o /dev/null --cacert '" + server.ca_file().string() + "' -T '" +
                          range_copy.string() + "' -H 'Expect:' '" + url + "'";
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return rc == 0 ? s : -1;
  };

  std::vector<double> ours_mbps, curl_mbps;
  long rss_before = peak_rss_kib();
  for (auto _ : state) {
    for (int i = 0; i < kRepeats; ++i) {
      double a = ours();
      Received ra = take_last();
      double b = theirs();
      Received rb = take_last();
      if (a < 0 || b < 0 || ra.bytes != kLength || rb.bytes != kLength || ra.hash != rb.hash ||
          ra.content_length != rb.content_length) {
        state.SkipWithError("an upload failed, or the two bodies differ");
        break;
      }
      ours_mbps.push_back(kLength / kMiB / a);
      curl_mbps.push_back(kLength / kMiB / b);
    }
    state.SetIterationTime(1);
  }
  if (!ours_mbps.empty()) {
    state.counters["ours_MiBps_median"] = median(ours_mbps);
    state.counters["ours_MiBps_best"] = *std::max_element(ours_mbps.begin(), ours_mbps.end());
    state.counters["curl_MiBps_median"] = median(curl_mbps);
    state.counters["curl_MiBps_best"] = *std::max_element(curl_mbps.begin(), curl_mbps.end());
    state.counters["ratio_ours_to_curl"] = median(ours_mbps) / median(curl_mbps);
    state.counters["peak_rss_MiB"] = peak_rss_kib() / 1024.0;
    state.counters["peak_rss_growth_MiB"] = (peak_rss_kib() - rss_before) / 1024.0;
    state.counters["progress_events"] = events.load() / static_cast<double>(ours_mbps.size());
  }
  server.stop();
  net::set_test_ca_file({});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_RangedPut1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
