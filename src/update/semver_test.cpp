/*
 * Checks version parsing and ordering, and two helpers declared outside the version code:
 * format_date_text and expand_endpoint. Parsing, ordering and dates run through tables whose
 * failure messages name the input, so a new case usually needs just a new row.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

#include "update/updater.h"

namespace mavren::update {
namespace {

TEST(SemVer, ParsesAndWritesBackOrRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3", true},          {"0.0.0", true},        {"1.0.0-alpha.1", true}, {"1.0.0+build.5", true},
      {"1.0.0-rc.1+sha.0a", true}, {"10.20.30", true},   {"1.2", false},          {"1.2.3.4", false},
      {"01.2.3", false},        {"1.2.3-", false},      {"1.2.3-01", false},     {"1.2.3+", false},
      {"1.2.3-a..b", false},    {"v1.2.3", false},      {"1.2.3-a_b", false},    {"", false},
      {"1.-2.3", false},        {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    // An accepted version must come back as the same text. Testing v as well avoids reading an
    // empty result after a wrong refusal.
    if (v && c.ok) {
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
}

// Neighbours are compared in both directions, so two versions that rank as equal fail as well.
// "beta.2" before "beta.11" shows numeric order, since by bytes "11" would come first. The entries
// with "+" fix the place of build metadata, which Semantic Versioning itself leaves out of
// precedence.
TEST(SemVer, OrdersAsSemanticVersioningDoes) {
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",
                             "1.0.0+1",      "1.0.0+2",       "1.0.1",          "1.1.0",
                             "1.10.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(*a < *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(*b < *a) << ascending[i + 1] << " < " << ascending[i];
  }
  EXPECT_TRUE(*SemVer::parse("1.2.3-rc.1") == *SemVer::parse("1.2.3-rc.1"));
}

// The clock time stays in its own offset and is not moved to UTC. The hour loses its leading zero,
// and the offset gains seconds.
TEST(DateText, WritesTheOffsetTimeAndTrimmedNanoseconds) {
  struct Case {
    const char* rfc3339;
    const char* text;  // nullptr: refused
  };
  // Fractions are cut to nine digits and lose trailing zeros, but one digit stays: ".000" becomes
  // ".0". A missing time or offset, a month 13, an hour 25 and a point without digits are refused.
  const Case cases[] = {
      {"2025-03-07T09:05:00Z", "2025-03-07 9:05:00.0 +00:00:00"},
      {"2025-03-07T14:30:15.25+08:00", "2025-03-07 14:30:15.25 +08:00:00"},
      {"2025-03-07t00:00:01.123456789123-05:30", "2025-03-07 0:00:01.123456789 -05:30:00"},
      {"2025-12-31T23:59:59.000+00:00", "2025-12-31 23:59:59.0 +00:00:00"},
      {"2025-03-07", nullptr},
      {"2025-03-07T09:05:00", nullptr},
      {"2025-13-07T09:05:00Z", nullptr},
      {"2025-03-07T09:05:00.Z", nullptr},
      {"2025-03-07T25:05:00Z", nullptr},
  };
  for (const auto& c : cases) {
    auto text = format_date_text(c.rfc3339);
    if (c.text == nullptr) {
      EXPECT_FALSE(text) << c.rfc3339;
    } else {
      // The fallback text makes an unexpected refusal show up as a readable mismatch.
      EXPECT_EQ(text.value_or("(none)"), c.text) << c.rfc3339;
    }
  }
}

TEST(Endpoint, ReplacesPlainAndEncodedPlaceholders) {
  UpdaterConfig config;
  config.current_version = "1.4.0";
  EXPECT_EQ(expand_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}", config),
            "https://h/linux/x86_64/1.4.0");
  // Braces may arrive percent-encoded, with hex digits in either case, and both spellings can
  // stand in one address beside plain ones.
  EXPECT_EQ(expand_endpoint("https://h/%7B%7Btarget%7D%7D-%7b%7barch%7d%7d?v={{current_version}}", config),
            "https://h/linux-x86_64?v=1.4.0");
  EXPECT_EQ(expand_endpoint("https://h/client/release/latest.json", config), "https://h/client/release/latest.json");
  // Unlike target and arch, which this test does not set, the bundle type is set in the
  // configuration before it is expected in the address.
  config.bundle_type = "appimage";
  EXPECT_EQ(expand_endpoint("https://h/{{bundle_type}}", config), "https://h/appimage");
}

}  // namespace
}  // namespace mavren::update
