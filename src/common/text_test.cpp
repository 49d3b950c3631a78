#include "common/text.h"

#include <gtest/gtest.h>

namespace mavren::text {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000会议\u00A0", "会议"},          // ideographic space, no-break space
      {"\u2028\u2029\u0085x\u200A", "x"},    // line/paragraph separators, NEL, hair space
      {"\u200Bx\u200B", "\u200Bx\u200B"},    // zero-width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},                // nor is the byte-order mark
      {"   ", ""},
      {"", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},        // malformed bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Text, CountsAndCutsByCodePoint) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("abc"), 3u);
  EXPECT_EQ(count_chars("会议录音"), 4u);
  EXPECT_EQ(count_chars("a😀b"), 3u);
  EXPECT_EQ(truncate_chars("会议录音", 2), "会议");
  EXPECT_EQ(truncate_chars("a😀b", 2), "a😀");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("ab", 0), "");
}

TEST(Text, LowerCasesWithFullMapping) {
  EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
  EXPECT_EQ(to_lower("ÄÖÜ ΣΑΣ"), "äöü σας");     // final sigma in context
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");      // İ expands to two code points in the root locale
  EXPECT_EQ(to_lower("ＡＢ"), "ａｂ");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(Text, LossyUtf8ReplacesEachMalformedSubpart) {
  EXPECT_TRUE(is_valid_utf8("会议 ok"));
  EXPECT_FALSE(is_valid_utf8("a\xC3"));
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\uFFFD" "b");
  EXPECT_EQ(lossy_utf8("\xE4\xBC"), "\uFFFD");              // truncated sequence: one replacement
  EXPECT_EQ(lossy_utf8("\xC0\x80"), "\uFFFD\uFFFD");        // overlong: each byte
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(lossy_utf8("ok"), "ok");
}

}  // namespace
}  // namespace mavren::text
