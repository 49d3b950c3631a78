#include "search/analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavren::search {
namespace {

struct Token {
  std::string text;
  int begin;
  int end;
  friend bool operator==(const Token&, const Token&) = default;
};

std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> tokens;
  for_each_ngram12(text, [&](std::string_view t, int begin, int end) {
    tokens.push_back({std::string(t), begin, end});
    return true;
  });
  return tokens;
}

std::vector<std::string> texts_of(std::string_view text) {
  std::vector<std::string> texts;
  for (const Token& t : tokens_of(text)) texts.push_back(t.text);
  return texts;
}

TEST(Ngram12, CutsEveryRunOfOneAndTwoCharactersLowerCased) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"Ab c", {"a", "ab", "b", "b ", " ", " c", "c"}},
      {"会议纪要", {"会", "会议", "议", "议纪", "纪", "纪要", "要"}},
      {"Ĳ,", {"ĳ", "ĳ,", ","}},
      // Full mapping, one character at a time: U+0130 grows to two characters, and a sigma is never final.
      {"\u0130a", {"i\u0307", "i\u0307a", "a"}},
      {"ΑΣ", {"α", "ασ", "σ"}},
      // U+0000 is a character like any other; a malformed byte is one U+FFFD.
      {std::string("a\0", 2), {"a", "a\xC0\x80", "\xC0\x80"}},
      {"\xFFZ", {"\uFFFD", "\uFFFDz", "z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts_of(c.text), c.tokens) << c.text;
}

TEST(Ngram12, TokensCarryTheirSourceByteRanges) {
  EXPECT_EQ(tokens_of("会A"), (std::vector<Token>{{"会", 0, 3}, {"会a", 0, 4}, {"a", 3, 4}}));
}

TEST(Ngram12, TokenCountMatchesTheTokensMade) {
  for (std::string_view text : {"", "a", "Ab c", "会议纪要 weekly", "\u0130\u0130"}) {
    EXPECT_EQ(ngram12_token_count(analyzer_char_count(text)), static_cast<int64_t>(tokens_of(text).size())) << text;
  }
}

TEST(QueryTerms, OneCharacterWordsStayWholeLongerWordsGiveTheirPairs) {
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\u3000\n", {}},
      {"a", {"a"}},
      {"Ab", {"ab"}},
      {"abc", {"ab", "bc"}},
      {"会议纪要", {"会议", "议纪", "纪要"}},
      {" Ab\u3000c  会议 ", {"ab", "c", "会议"}},
      {"ab ab", {"ab", "ab"}},
      {"a\"b", {"a\"", "\"b"}},
      // Cut before lower-casing, as documents are: U+0130 stays one character of its pairs, and a sigma is
      // never final.
      {"\u0130", {"i\u0307"}},
      {"\u0130STANBUL", {"i\u0307s", "st", "ta", "an", "nb", "bu", "ul"}},
      {"\u0130stanbul", {"i\u0307s", "st", "ta", "an", "nb", "bu", "ul"}},
      {"a\u0130\u0130", {"ai\u0307", "i\u0307i\u0307"}},
      {"ΑΣ", {"ασ"}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_terms(c.query), c.terms) << c.query;
}

// A body of `length` ASCII characters with `needle` at character `at`; the rest are dots.
std::string body_with(std::string_view needle, std::size_t at, std::size_t length) {
  std::string body(length, '.');
  body.replace(at, needle.size(), needle);
  return body;
}

TEST(Snippet, FortyCharactersEitherSideOfTheFirstOccurrence) {
  const std::string at10 = body_with("XY", 10, 100);
  const std::string at40 = body_with("XY", 40, 100);
  const std::string at41 = body_with("XY", 41, 100);
  const std::string at_end = body_with("XY", 98, 100);
  const std::string chinese = std::string("开会") + std::string(45, '.') + "预算评审" + std::string(45, '.');
  struct Case {
    std::string body;
    std::string query;
    std::string snippet;
  };
  const Case cases[] = {
      {at10, "xy", at10.substr(0, 52) + "…"},
      {at40, "xy", at40.substr(0, 82) + "…"},
      {at41, "xy", "…" + at41.substr(1, 82) + "…"},
      {at_end, "xy", "…" + at_end.substr(58)},
      {"Hello World", "WORLD other", "Hello World"},
      {"Hello World", "  world", "Hello World"},
      {chinese, "预算", "…" + std::string(40, '.') + "预算评审" + std::string(38, '.') + "…"},
      // Lower-casing U+0130 adds a character: no snippet even though the word occurs.
      {"\u0130 budget", "budget", ""},
      {"every pair ab bc but never whole", "abc", ""},
      {"Hello", "xyz", ""},
      {"Hi", "hello", ""},
      {"Hello", "   ", ""},
      {"", "a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(make_snippet(c.body, c.query), c.snippet) << c.body << " / " << c.query;
}

}  // namespace
}  // namespace mavren::search
