/*
 * Checks the embedded document, then small hand-made ones for selection, strict reading and
 * address expansion. The hand-made texts come from two builders, one for the outer object and one
 * for an entry, and the strictness cases damage that text at one spot each. The expectations for
 * the embedded document repeat its current contents and have to change along with it.
 */
#include "media/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace mavren::media {
namespace {

// A small manifest in the document's shape; `entries` is the text of the "ffmpeg" array's members.
std::string fixture(const std::string& entries, const std::string& downloads =
                                                    R"(["https://a.example/latest/{file}", "https://m.example/{release}/{file}"])") {
  // "_comment" is not a listed key, so each successful parse of this text also shows that unknown
  // keys are skipped at the top level.
  return R"({"_comment": "note", "release": "r-1", "downloads": )" + downloads + R"(, "ffmpeg": [)" + entries + "]}";
}

// `extra` is placed after "source", inside the entry's object, and must bring its own leading
// comma. The binary size is the largest 64-bit unsigned value, and "x" is an unknown key in the
// nested object.
std::string entry(const std::string& platform, const std::string& version, const std::string& extra = "") {
  return R"({"platform": ")" + platform + R"(", "version": ")" + version +
         R"(", "license": "LGPL", "file": "ffmpeg-)" + platform + R"(.xz", "binary_sha256": "ab", "binary_size": 18446744073709551615,)"
         R"( "download_size": 7, "source": {"url": "u", "sha256": "cd", "archive": "tar_xz", "binary_path": "bin/ffmpeg", "x": 1})" +
         extra + "}";
}

TEST(FfmpegManifest, BuiltinDocumentParsesAndSelectsThisPlatform) {
  // Ties the test to a Linux x86_64 build; the key and the chosen entry would differ elsewhere.
  EXPECT_EQ(current_platform_key(), "linux-x86_64");
  const auto manifest = load_builtin_manifest();
  EXPECT_EQ(manifest.release, "ffmpeg-2026.11.25");
  ASSERT_EQ(manifest.ffmpeg.size(), 4u);
  EXPECT_EQ(manifest.ffmpeg[0].platform, "windows-x86_64");
  const auto selected = entry_for_current_platform(manifest);
  ASSERT_TRUE(selected.has_value());
  const Entry& e = selected->get();
  // Compares addresses, not values: the selection must refer into the manifest and not to a copy.
  // It also fixes the entry's place in the document.
  EXPECT_EQ(&e, &manifest.ffmpeg[1]);
  EXPECT_EQ(e.version, "9.0.2");
  EXPECT_EQ(e.license, "LGPL");
  EXPECT_EQ(e.file, "ffmpeg-linux-x86_64.xz");
  EXPECT_EQ(e.download_size, 43737520u);
  EXPECT_EQ(e.source.archive, ArchiveKind::tar_xz);
  const auto urls = download_urls(manifest, e);
  ASSERT_EQ(urls.size(), 2u);
  // Only the endings are compared, which leaves the hosts open. The first template has a fixed
  // "latest" where the second carries the release.
  EXPECT_TRUE(urls[0].ends_with("/releases/download/latest/ffmpeg-linux-x86_64.xz")) << urls[0];
  EXPECT_TRUE(urls[1].ends_with("/client/ffmpeg/ffmpeg-2026.11.25/ffmpeg-linux-x86_64.xz")) << urls[1];
  // Each load is a fresh value.
  EXPECT_EQ(load_builtin_manifest(), manifest);
}

TEST(FfmpegManifest, SelectionTakesTheFirstMatchAndReportsAMissingPlatform) {
  // Two entries with the same key still parse; choosing between them is left to the selection.
  const auto manifest = parse_manifest(fixture(entry("linux-x86_64", "1") + "," + entry("linux-x86_64", "2") + "," +
                                               entry("Linux-x86_64", "3")));
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message;
  EXPECT_EQ(entry_for_platform(*manifest, "linux-x86_64")->get().version, "1");
  // A double cannot hold this number exactly, so a reader that went through floating point would
  // fail here.
  EXPECT_EQ(manifest->ffmpeg[0].binary_size, 18446744073709551615ull);

  const auto other = parse_manifest(fixture(entry("windows-x86_64", "1")));
  ASSERT_TRUE(other.has_value());
  const auto missing = entry_for_current_platform(*other);
  ASSERT_FALSE(missing.has_value());
  // The kind's fixed text followed directly by the platform key, which the error carries as its
  // detail.
  EXPECT_EQ(missing.error().display(), "当前平台没有可下载的 ffmpeg 构建:linux-x86_64");
  EXPECT_EQ(media_error_to_command_error(missing.error()).code, "media.unsupported_platform");
}

TEST(FfmpegManifest, StrictReading) {
  struct Case {
    std::string text;
    // "?" stands for a failure whose wording is not compared.
    std::string error;  // "" when it parses
  };
  const std::string ok = entry("linux-x86_64", "1");
  std::string no_source = ok;
  // "source" is the entry's last key, so erasing to the end also removes the closing brace, which
  // the next line puts back.
  no_source.erase(no_source.find(R"(, "source")"), std::string::npos);
  no_source += "}";
  std::string no_binary_path = ok;
  // 29 is the length of the searched text. The unknown "x" that follows brings its own comma, so
  // the JSON stays well formed.
  no_binary_path.replace(no_binary_path.find(R"(, "binary_path": "bin/ffmpeg")"), 29, "");
  const Case cases[] = {
      {fixture(ok), ""},
      {fixture(no_source), "missing field `source`"},
      {fixture(no_binary_path), "missing field `binary_path`"},
      {fixture(entry("linux-x86_64", "1", R"(, "version": "2")")), "duplicate field `version`"},
      {fixture(entry("linux-x86_64", "1", R"(, "unknown": {"deep": [1]})")), ""},
      {R"({"release": "r", "downloads": [], "ffmpeg": []} x)", "?"},
      {R"({"release": "r", "ffmpeg": []})", "missing field `downloads`"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    } else {
      // Stops the test here, since reading the error of a successful parse below would not be
      // valid.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      if (c.error != "?") {
        EXPECT_EQ(parsed.error().message, c.error) << c.text;
      }
    }
  }
  // Starts as the good entry; the replacement has the same six characters in length and leaves the
  // JSON valid, so only the archive word is wrong.
  std::string zip_kind = ok;
  zip_kind.replace(zip_kind.find("tar_xz"), 6, "tar_gz");
  const auto bad_kind = parse_manifest(fixture(zip_kind));
  ASSERT_FALSE(bad_kind.has_value());
  // Searches for the phrase only, so the message may have more text around it.
  EXPECT_NE(bad_kind.error().message.find("unknown variant `tar_gz`"), std::string::npos) << bad_kind.error().message;
}

TEST(FfmpegManifest, AddressExpansion) {
  // "{file}" stands twice and before "{release}", so neither repetition nor position in the
  // template matters.
  EXPECT_EQ(expand_url_template("https://h/{file}/{release}/{file}", "r-1", "f.xz"), "https://h/f.xz/r-1/f.xz");
  EXPECT_EQ(expand_url_template("https://h/fixed", "r-1", "f.xz"), "https://h/fixed");
  // The release is replaced first, so a release that names "{file}" gets the file too.
  EXPECT_EQ(expand_url_template("{release}", "{file}", "f.xz"), "f.xz");
  // The templates use both placeholders, one and none, and are not in alphabetical order, so a
  // sorted result would be noticed.
  const auto manifest =
      parse_manifest(fixture(entry("linux-x86_64", "1"), R"(["b/{release}/{file}", "a/{file}", "c"])"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(download_urls(*manifest, manifest->ffmpeg[0]),
            (std::vector<std::string>{"b/r-1/ffmpeg-linux-x86_64.xz", "a/ffmpeg-linux-x86_64.xz", "c"}));
}

}  // namespace
}  // namespace mavren::media
