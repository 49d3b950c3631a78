/*
 * Checks the encoder and decoder against fixed vectors and against each other, then checks that
 * malformed text is refused with a non-empty reason.
 */
#include "logto/base64url.h"

#include <gtest/gtest.h>

namespace mavren::logto {
namespace {

TEST(Base64Url, EncodesWithoutPaddingAndRoundTrips) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  // The explicit length 3 keeps the case that starts with a zero byte from ending at that byte.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // the URL-safe symbols
      {std::string("\x00\x01\xfe", 3), "AAH-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    auto decoded = base64url_decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths 0, 37, 74 and so on meet each tail size the
  // encoder handles.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string encoded = base64url_encode(all.substr(0, n));
    EXPECT_EQ(encoded.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(base64url_decode(encoded).value(), all.substr(0, n));
  }
}

TEST(Base64Url, DecodingIsStrict) {
  // "Zh" ends in symbol 33, binary 100001, whose low four bits carry no data and must be zero.
  const char* rejected[] = {
      "Zm9v+A",  // standard alphabet
      "Zm9v/A",
      "Zg==",    // padding
      "Zm 9v",   // white space
      "Zm9vY",   // a single character over
      "Zh",      // unused low bits set
      "Zm9",     // ends in 'm9': 'o' needs 'm8'
  };
  for (const char* text : rejected) {
    auto decoded = base64url_decode(text);
    EXPECT_FALSE(decoded) << text;
    if (!decoded) {
      EXPECT_FALSE(decoded.error().empty());
    }
  }
}

}  // namespace
}  // namespace mavren::logto
