/*
 * Exercises the audio cache end to end against a scripted loopback server, with real stores and
 * files in a temporary folder. The request path picks the reply, and a gate can hold a reply back
 * so that two fetches overlap. Most checks compare three things after a call: the result, the file
 * on disk and the row in the user's store. The clock is a fixture variable, and rows can be
 * planted with chosen access times, which makes the eviction order predictable.
 */
#include "app/cloud/audio_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app/cloud/cloud_test_support.h"
#include "net/testing/loopback_server.h"

namespace mavren::app {
namespace {

using cloud_testing::Gate;
using cloud_testing::TempDir;
using cloud_testing::run_task;
using cloud_testing::start_task;
namespace fs = std::filesystem;

// Below the minimum that audio_cache_set_limit accepts, so SetUp writes it straight to the store.
// It lets bodies of about a thousand bytes reach the limit.
constexpr std::uint64_t kBudget = 1000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `temp` is declared first and so destroyed last, after the stores whose database files lie in it.
class AudioCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_dir = temp.path() / "users" / "u1";
    audio_dir = user_dir / "audio";
    auto g = store::Store::open(temp.path() / "global.db");
    ASSERT_TRUE(g);
    global = *g;
    auto u = store::Store::open(user_dir / "replica.db");
    ASSERT_TRUE(u);
    user = *u;
    ASSERT_TRUE(global->set_setting<std::uint64_t>(kAudioCacheLimitKey, kBudget));

    auto& s = server.server();
    s.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the gate, so a held request is already included and a test can tell that a
      // second one was never sent.
      ++requests;
      if (req.path == "/slow" || req.path == "/slow-404") gate.wait();
      script(req.path, res);
    });
    ASSERT_TRUE(server.start());
    // Set through a free function, outside the fixture, so TearDown has to clear it for later
    // tests.
    net::set_test_ca_file(server.ca_file());

    env.session = [this]() -> expected<AudioCacheSession, CommandError> {
      return AudioCacheSession{user_dir, user};
    };
    env.global = global;
    // The download calls this on its own thread, which is why `now` is atomic.
    env.now_secs = [this] { return now.load(); };
    env.poll_interval = std::chrono::milliseconds(10);
  }
  void TearDown() override {
    // The gate opens first, so a handler still held after a test ended early can finish before the
    // server stops.
    gate.release();
    server.stop();
    net::set_test_ca_file({});
  }

  static void script(const std::string& path, httplib::Response& res) {
    if (path == "/audio" || path == "/slow") {
      res.set_content(std::string(100, 'a'), "audio/mpeg");
    } else if (path == "/at-budget") {
      res.set_content(std::string(kBudget, 'b'), "audio/mpeg");
    } else if (path == "/over-budget") {
      res.set_content(std::string(kBudget + 1, 'c'), "audio/mpeg");
    } else if (path == "/chunked-over") {
      // Four pieces of 300 make 1200 bytes with no declared length, so only the running count can
      // notice that the budget of 1000 is passed.
      res.set_chunked_content_provider("audio/mpeg", [](size_t, httplib::DataSink& sink) {
        std::string piece(300, 'd');
        for (int i = 0; i < 4; ++i) sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    } else if (path == "/html") {
      // Mixed case on purpose: the refusal must still match "text/" and quotes the type in lower
      // case.
      res.set_content("<html>", "TEXT/HTML; Charset=UTF-8");
    } else if (path == "/json") {
      res.set_content("{}", "application/json");
    } else if (path == "/json-param") {
      res.set_content("{}", "application/json; charset=utf-8");
    } else if (path == "/octet") {
      res.set_content(std::string(10, 'e'), "application/octet-stream");
    } else if (path == "/no-type") {
      res.set_chunked_content_provider("", [](size_t, httplib::DataSink& sink) {
        sink.write("fff", 3);
        sink.done();
        return true;
      });
    } else if (path == "/empty") {
      res.status = 204;
    } else if (path == "/stall") {
      // One byte, then three seconds of silence: the head is accepted and a partial file begun
      // before the transfer stalls.
      res.set_chunked_content_provider("audio/mpeg", [](size_t, httplib::DataSink& sink) {
        sink.write("g", 1);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        sink.done();
        return true;
      });
    } else {
      res.status = 404;
    }
  }

  expected<void, CommandError> fetch(const std::string& id, const std::string& path) {
    return run_task(runtime, download_to_audio_cache(id, server.url(path), state, env));
  }
  // Looking up a row is itself a touch and moves its access time to `now`, so a call to this
  // helper can change which row is evicted next.
  std::optional<store::AudioCacheEntry> row(const std::string& id) {
    auto r = user->audio_cache_touch(id, now.load());
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  // Entries without a transfer: a file of `size` bytes and its row, accessed at `at`.
  void cached(const std::string& id, std::size_t size, std::int64_t at) {
    // Written directly rather than fetched, so size and access time are free to choose and no
    // request is counted.
    fs::create_directories(audio_dir);
    fs::path file = audio_cache_path(user_dir, id);
    std::ofstream(file, std::ios::binary) << std::string(size, 'z');
    ASSERT_TRUE(user->audio_cache_put(id, file.string(), static_cast<std::int64_t>(size), at));
  }

  TempDir temp;
  fs::path user_dir, audio_dir;
  std::shared_ptr<store::Store> global, user;
  Runtime runtime;
  net::testing::LoopbackServer server;
  Gate gate;
  std::atomic<int> requests{0};
  std::atomic<std::int64_t> now{1'700'000'000};
  AudioCacheState state;
  AudioCacheEnv env;
};

TEST_F(AudioCacheTest, IdsAndAddressesAreCheckedFirst) {
  // With nobody signed in, an input that passes both checks ends in offline.no_user. That marks
  // the accepted cases without sending a request.
  AudioCacheEnv nobody = env;
  nobody.session = []() -> expected<AudioCacheSession, CommandError> { return unexpected(offline_no_user_error()); };
  struct Case {
    std::string id;
    std::string url;
    const char* code;
  };
  const Case cases[] = {
      {"", "https://x/a", "audio_cache.bad_id"},
      {std::string(129, 'a'), "https://x/a", "audio_cache.bad_id"},
      {"a.b", "https://x/a", "audio_cache.bad_id"},
      {"a/b", "https://x/a", "audio_cache.bad_id"},
      {"a\\b", "https://x/a", "audio_cache.bad_id"},
      {"a b", "https://x/a", "audio_cache.bad_id"},
      {"caf\xc3\xa9", "https://x/a", "audio_cache.bad_id"},
      {"ok", "ftp://x/a", "audio_cache.bad_url"},
      {"ok", "HTTPS://x/a", "audio_cache.bad_url"},
      {std::string(128, 'A') , "https://x/a", "offline.no_user"},
      {"Az09-_", "http://x/a", "offline.no_user"},
  };
  for (const auto& c : cases) {
    auto result = run_task(runtime, download_to_audio_cache(c.id, c.url, state, nobody));
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error().code, c.code) << c.id;
  }
  EXPECT_EQ(audio_cache_lookup("a.b", nobody).error().code, "audio_cache.bad_id");
  EXPECT_EQ(audio_cache_lookup("ok", nobody).error().code, "offline.no_user");
  EXPECT_EQ(audio_cache_status(nobody).error().code, "offline.no_user");
  EXPECT_EQ(audio_cache_clear(nobody).error().code, "offline.no_user");
  // The budget is stored before the session is asked for.
  EXPECT_EQ(audio_cache_set_limit(100000000, nobody).error().code, "offline.no_user");
  EXPECT_EQ(load_audio_cache_limit(*global), 100000000u);
  // Each refusal comes before the id is claimed, so none may be left behind to block a later
  // fetch.
  EXPECT_TRUE(state.downloading.empty());
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(AudioCacheTest, RepliesAreCheckedBeforeAPartialFileExists) {
  struct Case {
    const char* path;
    std::optional<std::string> failure;  // none: cached
    std::size_t size;
  };
  // At the budget passes and one byte over fails. A missing type and an empty 204 reply are both
  // cached, the latter as a file of zero bytes.
  const Case cases[] = {
      {"/audio", std::nullopt, 100},
      {"/at-budget", std::nullopt, kBudget},
      {"/octet", std::nullopt, 10},
      {"/no-type", std::nullopt, 3},
      {"/empty", std::nullopt, 0},
      {"/over-budget", "文件超过缓存上限", 0},
      {"/chunked-over", "文件超过缓存上限", 0},
      {"/html", "响应不是音频(text/html; charset=utf-8)", 0},
      {"/json", "响应不是音频(application/json)", 0},
      {"/json-param", "响应不是音频(application/json; charset=utf-8)", 0},
      {"/missing", "HTTP 404", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case, so no case is answered from a file cached by an earlier one.
    std::string id = "id" + std::to_string(n++);
    auto result = fetch(id, c.path);
    fs::path file = audio_cache_path(user_dir, id);
    fs::path partial = file;
    partial += ".part";
    // Checked for success and failure alike. The chunked case is refused only after its partial
    // file was begun, so there this shows the clean-up.
    EXPECT_FALSE(fs::exists(partial)) << c.path;
    if (!c.failure) {
      ASSERT_TRUE(result) << c.path << ": " << result.error().message;
      ASSERT_TRUE(fs::exists(file)) << c.path;
      EXPECT_EQ(fs::file_size(file), c.size) << c.path;
      auto r = row(id);
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->size_bytes, static_cast<std::int64_t>(c.size));
      EXPECT_EQ(r->path, file.string());
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().code, "audio_cache.download_failed") << c.path;
      EXPECT_EQ(result.error().message, *c.failure) << c.path;
      EXPECT_FALSE(fs::exists(file)) << c.path;
      EXPECT_FALSE(row(id)) << c.path;
    }
  }
  EXPECT_TRUE(state.downloading.empty());
}

TEST_F(AudioCacheTest, APlantedPartialLinkIsNeverWrittenThrough) {
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* id;
    bool target_exists;
  };
  // Writing through the first link would overwrite an existing file; through the second it would
  // create a new one. Both are checked below.
  const Case cases[] = {{"linked", true}, {"dangling", false}};
  fs::create_directories(audio_dir);
  for (const auto& c : cases) {
    const fs::path target = outside / c.id;
    if (c.target_exists) std::ofstream(target, std::ios::binary) << "precious";
    fs::path partial = audio_cache_path(user_dir, c.id);
    partial += ".part";
    fs::create_symlink(target, partial);

    auto result = fetch(c.id, "/audio");
    ASSERT_TRUE(result) << c.id << ": " << result.error().message;
    const fs::path file = audio_cache_path(user_dir, c.id);
    // symlink_status looks at the entry itself. A plain status would follow a link and report its
    // target as a regular file.
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular) << c.id;
    EXPECT_EQ(read_file(file), std::string(100, 'a')) << c.id;
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << c.id;
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "precious") << c.id;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.id;
    }
  }
}

TEST_F(AudioCacheTest, ACachedFileCostsNoRequestAndAFileWithoutARowIsFetchedAgain) {
  cached("have", 5, 100);
  ASSERT_TRUE(fetch("have", "/audio"));
  EXPECT_EQ(requests.load(), 0);
  // The server would have sent 100 bytes, so a size of 5 shows that the planted copy was kept.
  EXPECT_EQ(row("have")->size_bytes, 5);

  fs::create_directories(audio_dir);
  std::ofstream(audio_cache_path(user_dir, "orphan"), std::ios::binary) << "old";
  ASSERT_TRUE(fetch("orphan", "/audio"));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(read_file(audio_cache_path(user_dir, "orphan")), std::string(100, 'a'));
}

TEST_F(AudioCacheTest, TwoFetchesOfOneIdSendOneRequest) {
  struct Case {
    const char* path;
    bool ok;
  };
  for (const Case& c : {Case{"/slow", true}, Case{"/slow-404", false}}) {
    requests = 0;
    std::string id = c.ok ? "shared-ok" : "shared-bad";
    // The previous pass left the gate open, so it is closed and its counter reset before the next
    // pair starts.
    gate.open = false;
    gate.waiting = 0;
    auto first = start_task(runtime, download_to_audio_cache(id, server.url(c.path), state, env));
    // Once the first request is held in the handler, its id is claimed. Starting the second fetch
    // earlier could let it win the claim instead.
    ASSERT_TRUE(gate.await_waiting(1));
    auto second = start_task(runtime, download_to_audio_cache(id, server.url(c.path), state, env));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the second is polling meanwhile
    gate.release();
    auto a = first.get();
    auto b = second.get();
    EXPECT_EQ(requests.load(), 1) << c.path;
    EXPECT_EQ(a.has_value(), c.ok) << c.path;
    EXPECT_EQ(b.has_value(), c.ok) << c.path;
    // The fetch that downloaded reports the real cause; the one that waited finds no row and has
    // only the general message.
    if (!c.ok) {
      EXPECT_EQ(a.error().message, "HTTP 404");
      EXPECT_EQ(b.error().code, "audio_cache.download_failed");
      EXPECT_EQ(b.error().message, "音频下载失败");
    }
  }
}

TEST_F(AudioCacheTest, AStalledServerReleasesTheIdAfterTheIdleTimeout) {
  // Shorter than the three seconds the server stays silent, so the time-out ends the transfer
  // rather than the end of the reply.
  env.idle_timeout = std::chrono::seconds(1);
  auto result = fetch("stalled", "/stall");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "audio_cache.download_failed");
  EXPECT_TRUE(state.downloading.empty());
  fs::path partial = audio_cache_path(user_dir, "stalled");
  partial += ".part";
  EXPECT_FALSE(fs::exists(partial));
}

TEST_F(AudioCacheTest, EvictionKeepsTheBudgetLeastRecentFirstAndDeletesOnlyInTheAudioFolder) {
  cached("oldest", 400, 10);
  cached("created-first", 300, 15);
  // Put at 15 and touched at 20, this row ties with "created-later" on access time, leaving the
  // order of creation to decide between them.
  ASSERT_TRUE(user->audio_cache_touch("created-first", 20));
  cached("created-later", 300, 20);
  // A row pointing outside the audio folder: its row goes, the file stays.
  fs::path victim = temp.path() / "victim.mp3";
  std::ofstream(victim) << "keep me";
  ASSERT_TRUE(user->audio_cache_put("outside", victim.string(), 1, 5));

  // The total of 1101 loses "outside" (1) and then "oldest" (400), which leaves 700. That fits, so
  // eviction stops and both rows of 300 stay.
  ASSERT_TRUE(fetch("new", "/audio"));  // 1001 + 100 bytes against 1000
  EXPECT_FALSE(row("outside"));
  EXPECT_FALSE(row("oldest"));
  EXPECT_FALSE(fs::exists(audio_cache_path(user_dir, "oldest")));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(row("new"));
  auto status = audio_cache_status(env);
  ASSERT_TRUE(status);
  EXPECT_LE(status->total_bytes, status->limit_bytes);
  EXPECT_EQ(status->total_bytes, 700u);

  // The budget lowered: the row created first of two with the same access goes next.
  ASSERT_TRUE(global->set_setting<std::uint64_t>(kAudioCacheLimitKey, 450));
  ASSERT_TRUE(fetch("new", "/audio"));  // cached: touches "new" only
  // Dropping one row of 300 takes 700 to 400, within 450, so exactly one goes. The cached fetch
  // above returned after its touch without evicting, which is why there is still something to
  // drop.
  auto evicted = user->audio_cache_evict(450, std::nullopt);
  ASSERT_TRUE(evicted);
  ASSERT_EQ(evicted->size(), 1u);
  EXPECT_EQ((*evicted)[0].file_id, "created-first");
}

TEST_F(AudioCacheTest, LookupStatusLimitAndClear) {
  cached("a", 100, 10);
  cached("b", 200, 20);
  EXPECT_EQ(*audio_cache_lookup("none", env), std::nullopt);
  EXPECT_EQ(*audio_cache_lookup("a", env), audio_cache_path(user_dir, "a").string());
  fs::remove(audio_cache_path(user_dir, "b"));
  // The row is still there but its file is gone. The lookup deletes the row, so the total checked
  // next falls from 300 to 100.
  EXPECT_EQ(*audio_cache_lookup("b", env), std::nullopt);
  EXPECT_EQ(audio_cache_status(env)->total_bytes, 100u);

  struct Stored {
    const char* json;
    std::uint64_t limit;
  };
  // Raw JSON goes in through upsert_setting because the typed setter could not store a string or a
  // negative number. 5000 is returned although it is below the minimum, since only setting a limit
  // checks that.
  for (const Stored& s : {Stored{nullptr, kDefaultAudioCacheLimit}, Stored{"\"1000\"", kDefaultAudioCacheLimit},
                          Stored{"-5", kDefaultAudioCacheLimit}, Stored{"5000", 5000}}) {
    // Three cases share the default limit, so the JSON text is part of the name to give each its
    // own database.
    auto fresh = store::Store::open(temp.path() / ("g" + std::to_string(s.limit) + (s.json ? s.json : "") + ".db"));
    ASSERT_TRUE(fresh);
    if (s.json) {
      ASSERT_TRUE((*fresh)->upsert_setting(kAudioCacheLimitKey, s.json));
    }
    AudioCacheEnv e = env;
    e.global = *fresh;
    EXPECT_EQ(audio_cache_status(e)->limit_bytes, s.limit) << (s.json ? s.json : "absent");
  }

  // One byte below 64 MiB is refused and must leave the stored limit alone; exactly 64 MiB is
  // accepted.
  EXPECT_EQ(audio_cache_set_limit(67108863, env).error().code, "audio_cache.limit_too_small");
  EXPECT_EQ(load_audio_cache_limit(*global), kBudget);
  EXPECT_TRUE(audio_cache_set_limit(67108864, env));
  EXPECT_EQ(load_audio_cache_limit(*global), 67108864u);

  // A leftover without a row: clearing goes by the rows, so this file must survive while "a" is
  // deleted.
  fs::path partial = audio_cache_path(user_dir, "left");
  partial += ".part";
  std::ofstream(partial) << "x";
  ASSERT_TRUE(audio_cache_clear(env));
  EXPECT_EQ(audio_cache_status(env)->total_bytes, 0u);
  EXPECT_FALSE(fs::exists(audio_cache_path(user_dir, "a")));
  EXPECT_TRUE(fs::exists(partial));
}

}  // namespace
}  // namespace mavren::app
