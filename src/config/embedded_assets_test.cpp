/*
 * Tests the embedded web assets from source folder to finished response. A fixture front end is
 * written to a temporary folder and built once into a blob, which the suite then parses, lists,
 * decodes and queries through request paths. Tests that need damaged data change a copy, because
 * the blob is shared by the whole suite. Expected hash sources are computed again from the decoded
 * files, so they check the stored ones independently. Small tests of hashing, inline script
 * extraction and policy rendering need no blob, and the last test compares the table compiled into
 * the program with the web folder on disk.
 */
#include "config/embedded_assets.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "common/log.h"
#include "config/app_configuration.h"
#include "config/asset_table_builder.h"
#include "config/asset_table_format.h"
#include "config/web_assets.h"

namespace mavren::config {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HashSource; inside the anonymous namespace below it would not be found. With it, a failed
// comparison shows the source text.
void PrintTo(const HashSource& source, std::ostream* out) { *out << source.text; }

namespace {

namespace fs = std::filesystem;

// Copies byte for byte, so zero bytes and invalid UTF-8 survive and binary assets can be compared
// as strings too.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Binary mode keeps line endings as they are on disk, which the byte comparison with embedded
// assets relies on. A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, since an output stream makes the file but not its folder;
// "/guide/index.html" and "/big/noise.bin" depend on that.
void write_text(const fs::path& file, std::string_view contents) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << contents;
}

// Owns a fresh folder on disk for as long as the object lives; everything written below it goes
// away with it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "mavren-assets-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and returns a pointer into the same buffer,
    // so it needs a writable string, and the path is copied out before that string goes away.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The fixed seed gives the same bytes on every run, which the test of reproducible output needs.
// Each character keeps the low 8 bits of one draw, so the result hardly compresses and its stream
// stays large.
std::string pseudo_random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Stored under three keys, so it shows both that streams are shared and that hash sources are not
// merged.
const std::string kShared = "export const shared = 1;\n";
// Holds one script in a comment, one with a src attribute and two inline ones, the last with an
// upper-case tag. Only "second()" and "first()" count as inline, in that document order.
const std::string kCallbackPage =
    "<html><head><!-- <script>commented()</script> -->\n"
    "<script src=\"/app.js\"></script>\n"
    "<script>second()</script>\n"
    "<SCRIPT type=\"module\">first()</SCRIPT></head></html>\n";

// The callback page's inline scripts, as the table lists them: sorted by text.
std::vector<std::string> inline_sources() {
  // Sorting compares the encoded digests, so the resulting order follows neither the position in
  // the page nor the script text.
  std::vector<std::string> sources = {sha256_hash_source("first()"), sha256_hash_source("second()")};
  std::sort(sources.begin(), sources.end());
  return sources;
}

// Key → contents of the fixture front end: pages for each fall-back, three identical scripts, an empty
// file, non-ASCII and space names, and files big enough to need many decoder buffers.
const std::map<std::string, std::string>& fixture_files() {
  // Built on first use and shared by reference. The map sorts its keys by bytes, the same order in
  // which list_assets() is expected to return them, so the two lists can be compared directly.
  static const std::map<std::string, std::string> files = {
      {"/index.html", "<html><head><script type=\"module\" src=\"/app.js\"></script></head><body></body></html>\n"},
      {"/callback.html", kCallbackPage},
      {"/docs.html", "<p>docs</p>"},
      {"/guide/index.html", "<p>guide</p>"},
      {"/app.js", "console.log('app');\n"},
      {"/lib/a.js", kShared},
      {"/lib/b.js", kShared},
      {"/lib/c.js", kShared},
      {"/styles/app.css", "body { margin: 0; }\n"},
      {"/empty.txt", ""},
      {"/名.txt", "name"},
      {"/a b.txt", "space"},
      {"/big/text.txt", std::string(300000, 'x') + "end"},
      {"/big/noise.bin", pseudo_random_bytes(100000)},
  };
  return files;
}

// Builds the fixture blob once for the suite. Tests share it, so one that wants to damage it must
// work on a copy.
class AssetTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    // The leading "/" is cut off because joining a path with an absolute one would drop the
    // temporary folder and name a file at the file system root.
    for (const auto& [key, contents] : fixture_files()) write_text(folder_->path() / key.substr(1), contents);
    auto built = build_asset_table(folder_->path());
    ASSERT_TRUE(built) << built.error();
    blob_ = new std::vector<std::uint8_t>(std::move(*built));
  }
  // Deleting the folder object also removes its files from disk. Both deletes do nothing on a null
  // pointer, so this also works when the setup stopped early.
  static void TearDownTestSuite() {
    delete folder_;
    delete blob_;
  }

  // The result is only a view, so the caller must keep `blob` alive and unchanged in size while
  // using it.
  static EmbeddedAssetTable table(const std::vector<std::uint8_t>& blob) {
    auto parsed = EmbeddedAssetTable::from_blob(blob);
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }

  // Hashes the decoded bytes of each .js asset, since a browser checks the script it receives and
  // not the stored stream. Duplicates stay in, as in page_hash_sources().
  static std::vector<HashSource> expected_script_sources(const EmbeddedAssetTable& t) {
    std::vector<HashSource> sources;
    for (const auto& [key, stream] : t.list_assets()) {
      if (key.ends_with(".js")) sources.push_back({HashKind::script, sha256_hash_source(as_text(*t.read_asset(key)))});
    }
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
    return sources;
  }

  static inline TempFolder* folder_ = nullptr;
  static inline std::vector<std::uint8_t>* blob_ = nullptr;
};

TEST(HashSourceTest, IsTheCspFormOfTheSha256Digest) {
  EXPECT_EQ(sha256_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // 53 is two quotes, the 7 characters of "sha256-" and the 44 characters that base64 needs for 32
  // bytes.
  EXPECT_EQ(sha256_hash_source("abc").size(), 53u);
}

TEST_F(AssetTableTest, EveryFileRoundTripsUnderItsKey) {
  const EmbeddedAssetTable t = table(*blob_);
  std::vector<std::string> keys;
  for (const auto& [key, stream] : t.list_assets()) keys.emplace_back(key);
  std::vector<std::string> expected_keys;
  for (const auto& [key, contents] : fixture_files()) expected_keys.push_back(key);
  // Comparing whole lists proves the order as well and catches extra or missing keys, which the
  // lookups below would not notice.
  EXPECT_EQ(keys, expected_keys);
  for (const auto& [key, contents] : fixture_files()) {
    const auto bytes = t.read_asset(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(as_text(*bytes), contents) << key;
  }
  EXPECT_FALSE(t.read_asset("index.html"));  // keys carry their leading "/"
  EXPECT_FALSE(t.read_asset("/missing.js"));
  // A folder is no asset. read_asset() matches keys exactly; trying "/guide/index.html" is left to
  // resolve_request().
  EXPECT_FALSE(t.read_asset("/guide"));
}

TEST_F(AssetTableTest, IdenticalFilesShareOneStreamAndEveryStreamHasA22BitWindow) {
  std::map<std::string, const std::uint8_t*> stream_of_key;
  std::set<const std::uint8_t*> distinct;
  for (const auto& [key, stream] : table(*blob_).list_assets()) {
    // Must come before the first byte is read. Even the file without contents has a stream, as an
    // empty brotli stream still takes space.
    ASSERT_FALSE(stream.empty()) << key;
    // WBITS 22 is coded as 1 then 5 in three bits: low nibble 1011, also for the empty file.
    EXPECT_EQ(stream[0] & 0x0F, 0b1011) << key;
    // Pointer equality is the proof of sharing. The spans point into the blob, so they stay valid
    // without the table object created for this loop.
    stream_of_key[std::string(key)] = stream.data();
    distinct.insert(stream.data());
  }
  EXPECT_EQ(stream_of_key["/lib/a.js"], stream_of_key["/lib/b.js"]);
  EXPECT_EQ(stream_of_key["/lib/a.js"], stream_of_key["/lib/c.js"]);
  // Of the 14 fixture files three are identical and share one stream, which leaves 12 distinct
  // ones.
  EXPECT_EQ(distinct.size(), fixture_files().size() - 2);
}

TEST_F(AssetTableTest, ScriptSourcesAreSortedDigestsOfWhatReadAssetReturnsWithDuplicates) {
  const EmbeddedAssetTable t = table(*blob_);
  const std::vector<HashSource> scripts = expected_script_sources(t);
  // One source for /app.js and one for each of the three identical files under /lib; sharing a
  // stream does not reduce the count.
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), HashSource{HashKind::script, sha256_hash_source(kShared)}), 3);
  EXPECT_EQ(t.page_hash_sources("/index.html"), scripts);  // a page without inline scripts
  EXPECT_EQ(t.page_hash_sources("/app.js"), scripts);      // not a page at all

  // The inline sources follow as a second group. Sorting the combined list would break the
  // expected order, because each group is sorted on its own.
  std::vector<HashSource> callback = scripts;
  for (const std::string& text : inline_sources()) callback.push_back({HashKind::script, text});
  EXPECT_EQ(t.page_hash_sources("/callback.html"), callback);
}

// Scripts come back in document order with their white space kept. The cases pin down that
// "data-src" does not count as src, that a ">" inside quotes does not end the tag, that "scripts"
// and "noscript" are other elements, that an unclosed script runs to the end of the text, and that
// an unclosed comment hides all that follows.
TEST(InlineScriptsTest, FindsTheTextOfEveryScriptElementWithoutSrc) {
  const struct {
    std::string html;
    std::vector<std::string_view> scripts;
  } cases[] = {
      {kCallbackPage, {"second()", "first()"}},
      {"<script>a</script><script src='x.js'>ignored</script><script>b</script>", {"a", "b"}},
      {"<script data-src=\"y\" type=module>\n m() \n</script>", {"\n m() \n"}},
      {"<script title='a > b'>q</script>", {"q"}},
      {"<scripts>no</scripts><noscript>no</noscript>", {}},
      {"<script>unclosed", {"unclosed"}},
      {"<!-- <script>x</script>", {}},
      {"<script></script>", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST_F(AssetTableTest, OutputDependsOnlyOnPathsAndContents) {
  TempFolder copy;
  // Written in reverse order, at another place: the directory listing differs, the table must not.
  const auto& files = fixture_files();
  for (auto it = files.rbegin(); it != files.rend(); ++it) write_text(copy.path() / it->first.substr(1), it->second);
  const auto again = build_asset_table(copy.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again == *blob_);
}

TEST_F(AssetTableTest, DamagedBlobsAreRefusedWhole) {
  std::vector<std::uint8_t> bad_magic = *blob_;
  bad_magic[0] = 'X';
  std::vector<std::uint8_t> bad_offset = *blob_;
  // Header entries are 4-byte words, and byte 3 is the highest in little-endian order. The offset
  // becomes at least 0x7F000000, about 2.1 billion, far beyond the end of the blob.
  bad_offset[asset_format::kStreamsOffset * 4 + 3] = 0x7F;
  const std::vector<std::vector<std::uint8_t>> damaged = {
      {}, {blob_->begin(), blob_->begin() + 20}, {blob_->begin(), blob_->end() - 1}, bad_magic, bad_offset};
  // Losing just the last byte must already be refused here, because later reads rely on this one
  // check for their bounds.
  for (const auto& blob : damaged) EXPECT_FALSE(EmbeddedAssetTable::from_blob(blob)) << blob.size();
}

// Where the {offset, length} record of the stream holding `key` sits in `blob` (this host is little-endian).
std::size_t stream_record(const std::vector<std::uint8_t>& blob, std::string_view key) {
  // Reads a word at a byte offset. memcpy avoids any demand on alignment and any aliasing of the
  // byte buffer.
  const auto word = [&](std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, blob.data() + at, 4);
    return value;
  };
  const auto assets = EmbeddedAssetTable::from_blob(blob)->list_assets();
  const auto asset = std::find_if(assets.begin(), assets.end(), [&](const auto& a) { return a.first == key; });
  // The distance of the stream from the start of the blob is the value its record stores, so it
  // serves to find the record.
  const auto data_offset = static_cast<std::uint32_t>(asset->second.data() - blob.data());
  const std::uint32_t streams = word(asset_format::kStreamsOffset * 4);
  // Each record is 8 bytes, the offset and then the length, so record 2 starts 16 bytes after the
  // start of the records.
  for (std::uint32_t i = 0; i < word(asset_format::kStreamCount * 4); ++i) {
    if (word(streams + 8 * i) == data_offset) return streams + 8 * i;
  }
  ADD_FAILURE() << "no stream record for " << key;
  return 0;
}

TEST_F(AssetTableTest, AStreamThatFailsToDecodeReadsAsNothingAndFallsBack) {
  const std::size_t record = stream_record(*blob_, "/docs.html");
  std::uint32_t data_offset, length;
  std::memcpy(&data_offset, blob_->data() + record, 4);
  std::memcpy(&length, blob_->data() + record + 4, 4);

  std::vector<std::uint8_t> bad_window = *blob_;
  bad_window[data_offset] = 0x11;  // window-size code 1000001 is reserved
  std::vector<std::uint8_t> cut_short = *blob_;
  // A shorter length stays within the blob, so from_blob() still accepts the table and the fault
  // shows only when the stream is decoded.
  const std::uint32_t half = length / 2;
  std::memcpy(cut_short.data() + record + 4, &half, 4);

  const ContentSecurityPolicy policy = build_app_configuration().csp;
  for (const auto* blob : {&bad_window, &cut_short}) {
    const EmbeddedAssetTable t = table(*blob);
    EXPECT_FALSE(t.read_asset("/docs.html"));
    // The damage is limited to one stream that no other file shares, so other assets still read.
    EXPECT_TRUE(t.read_asset("/guide/index.html"));
    // "/docs" is no key, "/docs.html" does not decode and "/docs/index.html" is absent, so the
    // last fall-back answers. A broken stream is thus treated like a missing file.
    const auto response = resolve_request(t, policy, "/docs");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->key, "/index.html");
  }
}

TEST_F(AssetTableTest, RequestPathsResolveToKeysWithFallBacks) {
  const EmbeddedAssetTable t = table(*blob_);
  const struct {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/account/settings", "/index.html"},
      {"/account/settings/", "/index.html"},
      {"/widget", "/index.html"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/app.js", "/app.js"},
      {"/lib//./a.js", "/lib/a.js"},
      {"/%E5%90%8D.txt", "/名.txt"},
      {"/a%20b.txt", "/a b.txt"},
      {"/%61pp.js", "/app.js"},
      {"/a%20b.txt%", "/index.html"},  // a lone '%' stays as it is
      {"/%FF.txt", "/index.html"},     // invalid UTF-8 becomes U+FFFD, which names no file
      {"/../index.html", "/index.html"},
  };
  const ContentSecurityPolicy policy = build_app_configuration().csp;
  // Rows cover decoding before lookup (%61 is "a", %E5%90%8D the three UTF-8 bytes of 名), dropped
  // empty and "." segments, and an ignored slash at the end: "/docs/" finds "/docs.html" just as
  // "/docs" does.
  for (const auto& c : cases) {
    const auto response = resolve_request(t, policy, c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->key, c.key) << c.path;
    EXPECT_EQ(as_text(response->body), fixture_files().at(std::string(c.key))) << c.path;
  }
}

TEST_F(AssetTableTest, FallBacksAreTriedInOrderAndLogged) {
  // Keeps the last 16 formatted messages, more than the three expected, so an unexpected extra one
  // would show in the count.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const auto log = logger("mavren_client_lib::assets");
  log->sinks().push_back(sink);
  const auto level = log->level();
  log->set_level(spdlog::level::debug);
  const auto response = resolve_request(table(*blob_), {}, "/account/settings");
  // The level and the sink are put back before the first ASSERT, which leaves the function on
  // failure. pop_back() relies on the added sink still being the last.
  log->set_level(level);
  log->sinks().pop_back();

  ASSERT_TRUE(response);
  const std::vector<std::string> lines = sink->last_formatted();
  // One line for each fall-back tried, in order; the first lookup of the path itself logs none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("/account/settings.html"), std::string::npos);
  EXPECT_NE(lines[1].find("/account/settings/index.html"), std::string::npos);
  EXPECT_NE(lines[2].find("/index.html"), std::string::npos);
}

TEST(ResolveRequestTest, WithoutAnIndexPageEveryMissIsNotFound) {
  TempFolder folder;
  write_text(folder.path() / "app.js", "1");
  const auto blob = build_asset_table(folder.path());
  ASSERT_TRUE(blob);
  // The table views `blob`, which therefore has to stay in scope until the last request.
  const auto t = EmbeddedAssetTable::from_blob(*blob);
  ASSERT_TRUE(t);
  EXPECT_FALSE(resolve_request(*t, {}, "/"));
  EXPECT_FALSE(resolve_request(*t, {}, "/account"));
  EXPECT_TRUE(resolve_request(*t, {}, "/app.js"));
}

TEST_F(AssetTableTest, HtmlPagesCarryThePolicyWithTheirHashSourcesOtherFilesNone) {
  const EmbeddedAssetTable t = table(*blob_);
  const ContentSecurityPolicy policy = build_app_configuration().csp;
  // Every source gets a space in front, so the joined text can be appended straight after the last
  // value of script-src.
  const std::string scripts = [&] {
    std::string joined;
    for (const HashSource& source : expected_script_sources(t)) joined += " " + source.text;
    return joined;
  }();
  // Directives are rendered in alphabetical order. The text stops inside script-src, where the
  // hash sources go, and `tail` closes that directive and adds style-src.
  const std::string base =
      "connect-src 'self' ipc: http://ipc.localhost https: http: wss: ws:; "
      "default-src 'self' ipc: http://ipc.localhost; font-src 'self' data:; "
      "img-src 'self' data: blob: asset: http://asset.localhost; "
      "media-src 'self' blob: asset: http://asset.localhost https:; script-src 'self' 'unsafe-eval'";
  const std::string tail = "; style-src 'self' 'unsafe-inline'";

  // The path has no extension; the MIME type and the policy follow from the key that answered,
  // "/index.html".
  const auto index = resolve_request(t, policy, "/settings");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(index->content_security_policy, base + scripts + tail);

  const auto callback = resolve_request(t, policy, "/callback");
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->content_security_policy,
            base + scripts + " " + inline_sources()[0] + " " + inline_sources()[1] + tail);

  const struct {
    std::string_view path, mime;
  } files[] = {{"/app.js", "text/javascript"},
               {"/styles/app.css", "text/css"},
               {"/empty.txt", "text/plain"},
               {"/big/noise.bin", "application/octet-stream"}};
  for (const auto& f : files) {
    const auto response = resolve_request(t, policy, f.path);
    ASSERT_TRUE(response) << f.path;
    EXPECT_EQ(response->mime_type, f.mime) << f.path;
    EXPECT_FALSE(response->content_security_policy) << f.path;
  }
}

TEST(PolicyTest, HashSourcesGoOnlyToDirectivesThePolicyHas) {
  const ContentSecurityPolicy policy = {{"script-src", "'self'"}, {"default-src", "'none'"}};
  const std::vector<HashSource> sources = {
      {HashKind::script, "'sha256-a'"}, {HashKind::style, "'sha256-b'"}, {HashKind::script, "'sha256-c'"}};
  // The style source is dropped because the policy has no style-src; it is not moved to
  // default-src. The script sources keep their given order, while the directives are sorted.
  EXPECT_EQ(render_policy(with_hash_sources(policy, sources)),
            "default-src 'none'; script-src 'self' 'sha256-a' 'sha256-c'");
  EXPECT_EQ(render_policy(with_hash_sources({{"style-src", "'self'"}}, sources)), "style-src 'self' 'sha256-b'");
  EXPECT_EQ(render_policy({}), "");
}

// The front end built into this program is the web/ folder as it stands.
TEST(WebAssetsTest, TheEmbeddedTableHoldsEveryFileOfTheFrontEnd) {
  const auto t = embedded_web_assets();
  ASSERT_TRUE(t) << t.error();
  const fs::path web = fs::path(MAVREN_SOURCE_DIR) / "web";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Rebuilds the key from the path relative to the web folder; generic_string() gives the "/"
    // separators that keys use.
    const std::string key = "/" + entry.path().lexically_relative(web).generic_string();
    const auto bytes = t->read_asset(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(as_text(*bytes), read_text(entry.path())) << key;
  }
  // The loop proves that every file is in the table, and the equal count that the table holds
  // nothing else, such as a file since deleted.
  EXPECT_EQ(t->list_assets().size(), files);

  const AppConfiguration config = build_app_configuration();
  for (const std::string_view route : {"/", "/widget"}) {
    const auto page = resolve_request(*t, config.csp, route);
    ASSERT_TRUE(page) << route;
    EXPECT_EQ(page->key, "/index.html");
    ASSERT_TRUE(page->content_security_policy);
    // Finding a hash directly after the configured values shows that at least one source was added
    // to the existing directive.
    EXPECT_NE(page->content_security_policy->find("script-src 'self' 'unsafe-eval' 'sha256-"), std::string::npos);
  }
  // Its one inline script runs under the policy only through its hash source.
  EXPECT_GT(t->page_hash_sources("/logto-account-callback.html").size(), t->page_hash_sources("/index.html").size());

  // The front end keeps its own copy of the version and product name, so a change in the
  // configuration must be repeated in that script or this test fails.
  const std::string version_module = read_text(web / "scripts" / "version.js");
  EXPECT_NE(version_module.find("clientVersion = \"" + config.version + "\""), std::string::npos);
  EXPECT_NE(version_module.find("productName = \"" + config.product_name + "\""), std::string::npos);
}

}  // namespace
}  // namespace mavren::config
