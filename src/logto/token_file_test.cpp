/*
 * Checks the token file against a real temporary folder, with only the keyring replaced by memory.
 * The fixture gives each test its own root and builds new protectors over one shared keyring slot,
 * which is how a restart is imitated: save with one protector, load with another. Tests on the
 * file cover permissions, replacement by rename, planted links, damaged or odd files and the
 * fallback to a key file. The last two tests need no file and pin the JSON text and the reader's
 * rules.
 */
#include "logto/token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "common/log.h"

namespace mavren::logto {
namespace {

namespace fs = std::filesystem;

// A Secret Service stand-in: one slot that outlives the protectors, and a switch for "does not answer".
class MemoryKeyStore final : public KeyStore {
 public:
  // Held through a shared_ptr by the fixture and each store, so a test can drop the key or switch
  // the service off while a protector is alive.
  struct Shared {
    std::optional<std::string> key;
    bool available = true;
  };
  explicit MemoryKeyStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Two different negatives: an error when the service is off, and an empty optional when it
  // answers but holds no key.
  expected<std::optional<std::string>, std::string> lookup() override {
    if (!shared_->available) return unexpected(std::string("The name org.freedesktop.secrets was not provided"));
    return shared_->key;
  }
  expected<void, std::string> store(const std::string& key) override {
    if (!shared_->available) return unexpected(std::string("The name org.freedesktop.secrets was not provided"));
    shared_->key = key;
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

std::string read_file(const fs::path& path) {
  // Binary mode and stream iterators keep each byte, blanks and zeros included, so results can be
  // compared exactly.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& bytes) {
  // Folders made here get the default mode, not 0700, so tests of folder modes must let
  // save_session create them.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

unsigned mode_of(const fs::path& path) {
  // stat follows links; tests that care about links check symlink_status as well.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Runs `work` on a thread without the capabilities that let root write anywhere, so that folder modes
// hold even when the tests run as root (capabilities are per thread on Linux).
template <class F>
auto without_override(F work) {
  // Value-initialised here and assigned on the thread, so the return type of `work` must be
  // default constructible and assignable.
  decltype(work()) result{};
  std::thread thread([&] {
    // Pid 0 means the calling thread. Version 3 of the interface passes the 64 capability bits as
    // two 32-bit halves, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        // Picks the half and the bit within it: CAP_DAC_READ_SEARCH is 2, so data[0] loses the bit
        // with value 4. Only the effective set changes.
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      syscall(SYS_capset, &header, data);
    }
    result = work();
  });
  // The join must come before the return, since the thread writes `result` by reference.
  thread.join();
  return result;
}

// Owns the paths and the keyring for one test. The app and auth folders are deliberately not
// created in SetUp, so that the first save has to make them.
class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps runs side by side apart.
    root_ = fs::temp_directory_path() / ("logto-test-" + std::to_string(random()));
    fs::create_directories(root_);
    file_ = root_ / "app" / "auth" / "logto.json";
    keyring_ = std::make_shared<MemoryKeyStore::Shared>();
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have left the folder without write permission, which would stop remove_all. The
    // error code swallows the case where the folder was never made.
    fs::permissions(file_.parent_path(), fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // A protector as a fresh process would build it: the shared keyring and the key file beside the token file.
  std::unique_ptr<TokenProtector> protector() {
    return std::make_unique<TokenProtector>(std::make_unique<MemoryKeyStore>(keyring_),
                                            key_file_store(file_.parent_path() / "logto.key"));
  }

  static Tokens signed_in(const std::string& id) {
    // The id is built into each token, so a loaded value shows which save it came from, and a
    // search for "id.a" in raw bytes would reveal clear text.
    return Tokens{"id." + id, "refresh." + id, "access." + id, 1'700'000'000};
  }

  fs::path root_;
  fs::path file_;
  std::shared_ptr<MemoryKeyStore::Shared> keyring_;
};

TEST_F(TokenFileTest, SavesProtectedInPrivateFoldersAndLoadsBack) {
  Pending pending{"http://127.0.0.1:5173/callback", "state-1", "verifier-1"};
  auto p = protector();
  // Nothing below root_ exists yet, so this one call also creates app and auth, whose modes are
  // checked next.
  ASSERT_TRUE(save_session(file_, signed_in("a"), pending, *p));

  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file_.parent_path().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(file_.parent_path() / "logto.tmp"));
  std::string bytes = read_file(file_);
  EXPECT_EQ(bytes.find("id.a"), std::string::npos);
  EXPECT_EQ(bytes.find("verifier-1"), std::string::npos);
  // A first byte that is neither blank nor '{' sends the loader down its unprotect branch.
  EXPECT_EQ(std::string(" \t\r\n{").find(bytes.front()), std::string::npos);
  EXPECT_FALSE(fs::exists(file_.parent_path() / "logto.key"));  // the keyring answered

  auto loaded = load_logto_state(file_, *protector());
  EXPECT_EQ(loaded.tokens, signed_in("a"));
  EXPECT_EQ(loaded.pending, pending);
}

TEST_F(TokenFileTest, ReplacesTheFileInOneStep) {
  auto p = protector();
  ASSERT_TRUE(save_session(file_, signed_in("old"), std::nullopt, *p));
  fs::path old_link = root_ / "old-link";
  // The second name keeps the old file reachable after its first name has been given to a new one.
  fs::create_hard_link(file_, old_link);
  std::string old_bytes = read_file(file_);

  ASSERT_TRUE(save_session(file_, signed_in("new"), std::nullopt, *p));
  // A rename gives the name a new file; writing in place would have changed the linked one.
  EXPECT_EQ(read_file(old_link), old_bytes);
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("new"));

  // A temp file left by a failed save, with a wide mode, gives way to a fresh one at the next save.
  write_file(file_.parent_path() / "logto.tmp", std::string(5000, 'x'));
  // Mode 0777 and 5000 bytes of filler would show up in the result if the left-over were reused:
  // the mode check would fail, or the tail would spoil the load.
  fs::permissions(file_.parent_path() / "logto.tmp", fs::perms::all);
  ASSERT_TRUE(save_session(file_, signed_in("third"), std::nullopt, *p));
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("third"));
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(TokenFileTest, LinksPlantedAtTheTemporaryNamesAreNeverWrittenThrough) {
  keyring_->available = false;  // the key goes to its file, through logto.key.tmp
  const fs::path auth = file_.parent_path();
  const fs::path victim = root_ / "victim";
  write_file(victim, "keep me");
  fs::create_directories(auth);
  fs::create_symlink(victim, auth / "logto.tmp");
  fs::create_symlink(victim, auth / "logto.key.tmp");

  auto p = protector();
  ASSERT_TRUE(save_session(file_, signed_in("a"), std::nullopt, *p));
  EXPECT_EQ(read_file(victim), "keep me");
  // symlink_status does not follow, so a planted link that had merely been renamed into place
  // would be caught here.
  for (const fs::path& placed : {file_, auth / "logto.key"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(placed))) << placed;
    EXPECT_EQ(mode_of(placed), 0600u) << placed;
  }
  // Without following, even a dangling link would count as present, so this proves the name itself
  // is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(auth / "logto.tmp")));
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("a"));

  // A link planted again before the next save goes the same way.
  fs::create_symlink(victim, auth / "logto.tmp");
  ASSERT_TRUE(save_session(file_, signed_in("b"), std::nullopt, *p));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("b"));
}

TEST_F(TokenFileTest, ReadOnlyFolderFailsAsStorageAndKeepsTheOldFile) {
  auto p = protector();
  ASSERT_TRUE(save_session(file_, signed_in("kept"), std::nullopt, *p));
  // Mode 0500 still lets the file be read, but no entry can be created, renamed or removed in the
  // folder.
  fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);

  // Fails when the temporary file is created, before the real one is touched.
  auto saved = without_override([&] { return save_session(file_, signed_in("lost"), std::nullopt, *p); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), "storage");
  EXPECT_EQ(saved.error().message(), "存储错误:Permission denied");

  // An empty session takes the removal path instead. Unlinking needs write permission on the
  // folder too, and the resulting errno is not ENOENT, so it is reported.
  auto removed = without_override([&] { return save_session(file_, Tokens{}, std::nullopt, *p); });
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), "storage");

  // Write permission returns before the load, which shows that neither failed call changed the
  // stored session.
  fs::permissions(file_.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("kept"));
}

TEST_F(TokenFileTest, NothingToKeepRemovesTheFile) {
  auto p = protector();
  ASSERT_TRUE(save_session(file_, signed_in("a"), std::nullopt, *p));
  Tokens expiry_only;
  // An expiry with no token must count as nothing to keep.
  expiry_only.access_expires_at = 42;
  ASSERT_TRUE(save_session(file_, expiry_only, std::nullopt, *p));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(save_session(file_, Tokens{}, std::nullopt, *p));  // removing a missing file succeeds
  EXPECT_TRUE(remove_token_store(file_));
  // A pending sign-in alone keeps the file.
  ASSERT_TRUE(save_session(file_, Tokens{}, Pending{"r", "s", "v"}, *p));
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(TokenFileTest, ClearJsonLoadsAndIsProtectedAtTheNextSave) {
  // The leading blank and line break put '{' at index 2, so the loader must skip them to recognise
  // clear JSON. The missing access_expires_at key is allowed.
  const std::string clear =
      " \n{\"tokens\":{\"id_token\":\"id.x\",\"refresh_token\":\"refresh.x\",\"access_token\":null},"
      "\"pending\":null}";
  write_file(file_, clear);
  auto p = protector();
  auto loaded = load_logto_state(file_, *p);
  EXPECT_EQ(loaded.tokens.id_token, "id.x");
  EXPECT_EQ(loaded.tokens.refresh_token, "refresh.x");
  EXPECT_FALSE(loaded.tokens.access_token);
  EXPECT_EQ(read_file(file_), clear);  // loading writes nothing

  // Saves exactly what was loaded; from here on the file must no longer hold readable tokens.
  ASSERT_TRUE(save_session(file_, loaded.tokens, loaded.pending, *p));
  std::string bytes = read_file(file_);
  EXPECT_EQ(bytes.find("id.x"), std::string::npos);
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, loaded.tokens);
}

TEST_F(TokenFileTest, DamagedOrForeignFileLoadsEmptyAndStaysUntouched) {
  ASSERT_TRUE(save_session(file_, signed_in("a"), std::nullopt, *protector()));
  const std::string good = read_file(file_);

  std::string damaged = good;
  // One flipped bit in the middle keeps the length and the first byte, so only unprotecting can
  // notice the damage.
  damaged[damaged.size() / 2] ^= 0x01;
  write_file(file_, damaged);
  EXPECT_EQ(load_logto_state(file_, *protector()), Persisted{});
  EXPECT_EQ(read_file(file_), damaged);

  // Protected under another user's key (another keyring).
  write_file(file_, good);
  // Emptying the shared slot makes the next protector start without the key that sealed `good`.
  keyring_->key.reset();
  auto other = protector();
  EXPECT_EQ(load_logto_state(file_, *other), Persisted{});
  EXPECT_EQ(read_file(file_), good);

  // None of these has '{' as its first non-blank byte, so all reach the protector. In the last one
  // the brace is only the third byte.
  for (std::string bytes : {std::string("MVT1"), std::string("garbage"), std::string("\xff\xfe{}", 4)}) {
    write_file(file_, bytes);
    EXPECT_EQ(load_logto_state(file_, *protector()), Persisted{});
    EXPECT_EQ(read_file(file_), bytes);
  }
}

TEST_F(TokenFileTest, OnlyARegularFileOfASaneSizeIsReadAndTheStartGoesOnSignedOut) {
  ASSERT_TRUE(save_session(file_, signed_in("a"), std::nullopt, *protector()));
  const fs::path good = file_.parent_path() / "good.json";
  // A sound copy to link to: refusing that link must come from its being a link, not from its
  // content.
  fs::copy_file(file_, good);
  // A clear document the reader would take, padded with blanks past the size a token file may have.
  std::string padded = persisted_document(Persisted{signed_in("a"), std::nullopt});
  // One byte over the limit. Blanks after the document are valid JSON, so size is the only ground
  // for refusal.
  padded.resize(kMaxTokenFileBytes + 1, ' ');

  struct Case {
    const char* what;
    std::function<void()> make;
    // Text the log record must contain. An empty string is found in any record, so the link cases
    // do not pin the system's wording.
    const char* logged;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }, "不是普通文件"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file_); }, ""},
      {"a link to a sound token file", [&] { fs::create_symlink(good, file_); }, ""},
      {"a folder", [&] { fs::create_directory(file_); }, "不是普通文件"},
      {"a file larger than a token file can be", [&] { write_file(file_, padded); }, "文件过大"},
  };
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto log = logger("mavren_logto");
  // Appended last, because the loop replaces it through back() and pop_back removes it at the end.
  log->sinks().push_back(sink);
  for (const auto& c : cases) {
    // Clears what the previous case left. For a link this removes the link and not its target.
    fs::remove(file_);
    c.make();
    // Runs on another thread, so that a load blocked on the FIFO becomes a reported failure after
    // 30 seconds instead of a hung test.
    auto loading = std::async(std::launch::async, [&] { return load_logto_state(file_, *protector()); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Lets a reader blocked in opening the FIFO go on, so that the test can end.
      ::close(::open(file_.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << c.what << ": the load did not end";
    }
    EXPECT_EQ(loading.get(), Persisted{}) << c.what;
    auto records = sink->last_formatted();
    // Exactly one record per load: the failure is logged, and logged once.
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_NE(records[0].find("令牌文件无法读取"), std::string::npos) << c.what << ": " << records[0];
    EXPECT_NE(records[0].find(c.logged), std::string::npos) << c.what << ": " << records[0];
    // A new sink for each case keeps the count above at one without clearing the old buffer.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    log->sinks().back() = sink;
    // Checked without following, so the link itself must still be there after the load.
    EXPECT_TRUE(fs::exists(fs::symlink_status(file_))) << c.what << ": the file was touched";
  }
  log->sinks().pop_back();

  // The next save puts a token file in place of what was there.
  fs::remove(file_);
  // Renaming replaces the name without opening what is there, so a FIFO in the way does not block
  // the save.
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  ASSERT_TRUE(save_session(file_, signed_in("b"), std::nullopt, *protector()));
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("b"));
}

TEST_F(TokenFileTest, KeyFileWhenNoSecretServiceAnswersLoggedOnce) {
  keyring_->available = false;
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto log = logger("mavren_logto");
  log->sinks().push_back(sink);

  auto p = protector();
  // With the keyring off, this save has to put the key in a file, and the next one uses the same
  // protector, so a single notice is expected for both.
  ASSERT_TRUE(save_session(file_, signed_in("a"), std::nullopt, *p));
  ASSERT_TRUE(save_session(file_, signed_in("b"), std::nullopt, *p));
  // Detached before the later loads, whose protectors are new, so only the two saves are counted.
  log->sinks().pop_back();

  fs::path key = file_.parent_path() / "logto.key";
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_FALSE(fs::exists(file_.parent_path() / "logto.key.tmp"));
  auto records = sink->last_formatted();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("key file"), std::string::npos);
  // The notice must not carry token text.
  EXPECT_EQ(records[0].find("id.a"), std::string::npos);

  // A later start with no Secret Service reads the key file.
  EXPECT_EQ(load_logto_state(file_, *protector()).tokens, signed_in("b"));
  // Without the key file the file cannot be unprotected.
  fs::remove(key);
  // Keyring off and key file gone: the sealed file is intact but loads as an empty session, not as
  // an error.
  EXPECT_EQ(load_logto_state(file_, *protector()), Persisted{});
}

TEST(TokenDocument, WrittenCompactInKeyOrder) {
  // Chosen for the edge cases: a missing token, a quote that needs escaping, a non-ASCII letter
  // that stays as it is and a negative number.
  Persisted p{Tokens{"i", std::nullopt, "a\"é", -5}, Pending{"http://h/cb", "s", "v"}};
  EXPECT_EQ(persisted_document(p),
            R"({"tokens":{"id_token":"i","refresh_token":null,"access_token":"a\"é","access_expires_at":-5},)"
            R"("pending":{"redirect_uri":"http://h/cb","state":"s","code_verifier":"v"}})");
  // Empty fields are written as null rather than left out, so the set of keys is the same for any
  // session.
  EXPECT_EQ(persisted_document(Persisted{}),
            R"({"tokens":{"id_token":null,"refresh_token":null,"access_token":null,"access_expires_at":null},)"
            R"("pending":null})");
}

TEST(TokenDocument, ReaderRules) {
  struct Case {
    const char* text;
    std::optional<Persisted> expected;  // none: malformed
  };
  // Objects may have unknown keys and any order, but not the same key twice. Arrays go by
  // position: Persisted may stop after its first element, while Tokens with three of four is
  // refused. Null suits pending but not tokens. Integers must be written as such, so 1e3 fails
  // although it is whole, and 9223372036854775807 is the largest accepted, one more being refused.
  const Case cases[] = {
      {"{}", Persisted{}},
      {R"({"tokens":{"id_token":"i"}})", Persisted{Tokens{"i", {}, {}, {}}, {}}},
      {R"({"pending":null,"x":1,"tokens":{"access_expires_at":9223372036854775807,"y":[]}})",
       Persisted{Tokens{{}, {}, {}, INT64_MAX}, {}}},
      {R"({"tokens":["i","r","a",7],"pending":["u","s","v"]})",
       Persisted{Tokens{"i", "r", "a", 7}, Pending{"u", "s", "v"}}},
      {R"([{"id_token":"i"}])", Persisted{Tokens{"i", {}, {}, {}}, {}}},
      {R"({"pending":{"state":"s","code_verifier":"v","redirect_uri":"u","z":0}})",
       Persisted{Tokens{}, Pending{"u", "s", "v"}}},
      {R"({"tokens":{"access_expires_at":1.5}})", std::nullopt},
      {R"({"tokens":{"access_expires_at":1e3}})", std::nullopt},
      {R"({"tokens":{"access_expires_at":9223372036854775808}})", std::nullopt},
      {R"({"pending":{"redirect_uri":"u","state":"s"}})", std::nullopt},
      {R"({"tokens":{},"tokens":{}})", std::nullopt},
      {R"({"tokens":null})", std::nullopt},
      {R"({"tokens":{"id_token":5}})", std::nullopt},
      {R"({"tokens":["i","r","a"]})", std::nullopt},
      {R"({"tokens":{}} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<Persisted>(c.text);
    if (c.expected) {
      // ASSERT stops here on a failed read, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

}  // namespace
}  // namespace mavren::logto
