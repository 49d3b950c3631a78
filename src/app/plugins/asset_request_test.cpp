/*
 * Tests the asset rules at three levels: the path read from an address, the byte range read from a
 * header, and the complete answer for real files. The first two are tables of inputs without a
 * file system. The last builds an application-data folder in a temporary directory, with links and
 * a FIFO, and asks through the same encoded addresses the page would use. Its scope comes from the
 * application configuration, so a change to the configured scope shows up here.
 */
#include "app/plugins/asset_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "tests/support/temp_dir.h"

namespace mavren::app {
namespace {
namespace fs = std::filesystem;

// Escapes every byte outside the unreserved set, slashes included, so "/a b" becomes "%2Fa%20b"
// and the path travels as a single segment.
std::string encoded(const fs::path& path) {
  std::string out;
  // Unsigned on purpose: a UTF-8 byte above 0x7F would be negative as a plain char, which isalnum
  // does not accept and which "%02X" would print with more than two digits.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two digits and the closing NUL.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// asset://localhost/ and the path encoded as one component, as the page builds it.
std::string asset_url(const fs::path& path) { return "asset://localhost/" + encoded(path); }

// The cases cover a path encoded as one segment and one with plain slashes, letter case in the
// origin, the dropped query and fragment, and the inputs that must give no path. Parent segments
// appear plain, with escaped slashes and with escaped dots, since the check has to work on the
// decoded text.
TEST(AssetRequestPath, NamesAnAbsolutePathWithoutParentSegments) {
  const struct {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa%20b.wav", "/home/u/a b.wav"},
      {"asset://localhost/home/u/a.wav", "/home/u/a.wav"},
      {"ASSET://LOCALHOST/%2Fx%2F%E4%BC%9A.wav?t=1#frag", "/x/\xE4\xBC\x9A.wav"},
      {"http://asset.localhost/%2Fx%2Fa.mp3", "/x/a.mp3"},
      {"asset://localhost/%2Fx%2F..%2Fetc%2Fpasswd", std::nullopt},
      {"asset://localhost/%2Fx%2F%2E%2E%2Fy", std::nullopt},
      {"asset://localhost/x/../y", std::nullopt},
      {"asset://localhost/%2Fx%00.wav", std::nullopt},
      {"asset://localhost/%2Fx%2", std::nullopt},
      {"asset://localhost/%zz", std::nullopt},
      {"asset://elsewhere/%2Fx", std::nullopt},
      {"http://localhost/%2Fx", std::nullopt},
      {"asset://localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = asset_request_path(c.uri);
    if (c.path) {
      // An assertion rather than an expectation, because the next line dereferences the path.
      ASSERT_TRUE(path) << c.uri;
      EXPECT_EQ(path->string(), *c.path) << c.uri;
    } else {
      EXPECT_FALSE(path) << c.uri << " gave " << (path ? path->string() : "");
    }
  }
}

// Pins the border between a malformed header, which means the whole file, and a well-formed range
// with nothing to serve. "bytes=-" and "bytes=9-3" are of the first sort; "bytes=100-" on 100
// bytes, "bytes=-0" and any start in an empty file are of the second.
TEST(ByteRangeTest, OneRangeIsHonouredAndEverythingElseIsTheWholeFile) {
  using K = ByteRange::Kind;
  const struct {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, length;
  } cases[] = {
      {"", 100, K::whole, 0, 100},
      {"bytes=0-", 100, K::partial, 0, 100},
      {"bytes=10-19", 100, K::partial, 10, 10},
      {"bytes=90-500", 100, K::partial, 90, 10},
      {"bytes=-30", 100, K::partial, 70, 30},
      {"bytes=-300", 100, K::partial, 0, 100},
      {"BYTES=5-5", 100, K::partial, 5, 1},
      {"bytes=100-", 100, K::unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, K::whole, 0, 100},
      {"bytes=9-3", 100, K::whole, 0, 100},
      {"items=0-1", 100, K::whole, 0, 100},
      {"bytes=a-b", 100, K::whole, 0, 100},
      {"bytes=-", 100, K::whole, 0, 100},
  };
  for (const auto& c : cases) {
    ByteRange range = parse_byte_range(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    EXPECT_EQ(range.first, c.first) << c.header;
    EXPECT_EQ(range.length, c.length) << c.header;
  }
}

// Builds the folder anew for each test. The files hold ten digits, each equal to its own offset,
// so the text read back shows which bytes were served.
class AssetAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() / "ai.mavren.client";
    for (const char* file : {"recordings/r1/mic.wav", "users/u1/audio/a.mp3", "users/u1/audio/sub/Cover.PNG",
                             "users/u1/replica.db", "mavren.db"}) {
      // An ofstream does not create folders, so the parents have to exist first.
      fs::create_directories((app_ / file).parent_path());
      std::ofstream(app_ / file) << "0123456789";
    }
    // The link's own name has an audio extension and sits in the recordings folder, but its target
    // is a database the scope leaves out. Only a check of the real path can refuse it.
    fs::create_symlink(app_ / "mavren.db", app_ / "recordings" / "link.wav");
    fs::create_symlink(app_ / "recordings/r1/mic.wav", app_ / "recordings" / "alias.wav");
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer and hang the test.
    ASSERT_EQ(::mkfifo((app_ / "recordings" / "pipe.wav").c_str(), 0600), 0);
  }

  AssetAnswer ask(const fs::path& file, std::string_view range = "") {
    return answer_asset_request(asset_url(file), range, scope_, app_);
  }

  // Reads as a consumer of the answer would: length bytes from offset, through the descriptor the
  // answer owns. pread takes the offset itself, and a short read fails the expectation.
  static std::string read_all(const AssetAnswer& answer) {
    std::string out(answer.length, '\0');
    EXPECT_EQ(::pread(answer.file.get(), out.data(), out.size(), static_cast<off_t>(answer.offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  }

  test::TempDir dir_;
  fs::path app_;
  std::vector<std::string> scope_ = config::build_app_configuration().asset_protocol_scope;
};

// A missing file inside the scope gives 404, whereas one outside gives 403 whether it exists or
// not: "outside.wav" is never created.
TEST_F(AssetAnswerTest, ServesTheScopesRegularFilesOnlyWithTheirType) {
  const struct {
    fs::path file;
    unsigned status;
    const char* mime;
  } cases[] = {
      {app_ / "recordings/r1/mic.wav", 200, "audio/wav"},
      {app_ / "users/u1/audio/a.mp3", 200, "audio/mpeg"},
      {app_ / "users/u1/audio/sub/Cover.PNG", 200, "image/png"},
      {app_ / "recordings/alias.wav", 200, "audio/wav"},  // a link that stays inside
      {app_ / "recordings/link.wav", 403, ""},           // a link that leads out
      {app_ / "mavren.db", 403, ""},
      {app_ / "users/u1/replica.db", 403, ""},
      {app_ / "recordings/r1", 403, ""},          // a folder
      {app_ / "recordings/pipe.wav", 403, ""},    // a FIFO, refused without waiting for a writer
      {app_ / "recordings/r1/gone.wav", 404, ""},
      {dir_.path() / "outside.wav", 403, ""},
  };
  for (const auto& c : cases) {
    AssetAnswer answer = ask(c.file);
    EXPECT_EQ(answer.status, c.status) << c.file;
    if (c.status != 200) {
      // A refusal must not hand over an open descriptor.
      EXPECT_LT(answer.file.get(), 0) << c.file;
      continue;
    }
    EXPECT_EQ(answer.mime_type, c.mime) << c.file;
    EXPECT_EQ(answer.offset, 0u);
    EXPECT_EQ(read_all(answer), "0123456789") << c.file;
    EXPECT_EQ(answer.content_range, "");
  }
  // The parent segment is refused even where it would resolve inside the scope.
  EXPECT_EQ(answer_asset_request("asset://localhost/" + encoded(app_ / "recordings/r1") + "%2F..%2Fr1%2Fmic.wav", "",
                                 scope_, app_)
                .status,
            403u);
}

TEST_F(AssetAnswerTest, AnswersARangeWithItsBytesAndRefusesOneOutsideTheFile) {
  AssetAnswer part = ask(app_ / "recordings/r1/mic.wav", "bytes=2-5");
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.content_range, "bytes 2-5/10");
  EXPECT_EQ(read_all(part), "2345");

  // The last 3 of 10 bytes start at offset 7, hence "7-9" with an inclusive end.
  AssetAnswer tail = ask(app_ / "recordings/r1/mic.wav", "bytes=-3");
  EXPECT_EQ(tail.status, 206u);
  EXPECT_EQ(tail.content_range, "bytes 7-9/10");
  EXPECT_EQ(read_all(tail), "789");

  // Offset 10 is the first one past the end. The 416 answer still tells the size, so the asker can
  // correct its range.
  AssetAnswer beyond = ask(app_ / "recordings/r1/mic.wav", "bytes=10-");
  EXPECT_EQ(beyond.status, 416u);
  EXPECT_EQ(beyond.content_range, "bytes */10");
  EXPECT_LT(beyond.file.get(), 0);

  // A refused file stays refused whatever range is asked.
  EXPECT_EQ(ask(app_ / "mavren.db", "bytes=0-1").status, 403u);
}

}  // namespace
}  // namespace mavren::app
