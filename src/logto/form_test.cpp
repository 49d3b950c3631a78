/*
 * Pins the exact text the serializer produces, what the parser makes of odd input, and that
 * parsing undoes serializing.
 */
#include "logto/form.h"

#include <gtest/gtest.h>

namespace mavren::logto {
namespace {

TEST(Form, SerializesAsTheUrlencodedSerializer) {
  // The "odd" value holds the separators themselves, and the Chinese name shows that names are
  // escaped byte by byte just as values are.
  FormPairs pairs = {
      {"grant_type", "authorization_code"},
      {"scope", "openid offline_access"},
      {"odd", "a&b=c+d"},
      {"safe", "AZaz09*-._"},
      {"other", "~!'()/:?@"},
      {"名字", "é"},
      {"empty", ""},
  };
  EXPECT_EQ(form_serialize(pairs),
            "grant_type=authorization_code&scope=openid+offline_access&odd=a%26b%3Dc%2Bd&safe=AZaz09*-._"
            "&other=%7E%21%27%28%29%2F%3A%3F%40&%E5%90%8D%E5%AD%97=%C3%A9&empty=");
}

TEST(Form, ParsesAndDecodes) {
  struct Case {
    const char* text;
    FormPairs pairs;
  };
  // In the second case the doubled '&' adds no pair, b has no '=' and v has no name.
  const Case cases[] = {
      {"code=abc&state=x%2By", {{"code", "abc"}, {"state", "x+y"}}},
      {"a=1+2&&b&=v", {{"a", "1 2"}, {"b", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},               // a '%' without two hex digits stays
      {"u=%C3%A9%FF", {{"u", "é\xEF\xBF\xBD"}}},       // invalid UTF-8 becomes U+FFFD
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_parse(c.text), c.pairs) << c.text;
  // Holds spaces, both separators, a '+' and a two-byte letter, none of which may appear as they
  // are in the text.
  FormPairs round = {{"x y", "1&2=3+4 é"}};
  EXPECT_EQ(form_parse(form_serialize(round)), round);
}

}  // namespace
}  // namespace mavren::logto
