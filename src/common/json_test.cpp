/*
 * Checks that JSON text turns into typed values and back, with most error messages compared word
 * for word. A small record, a nested record and an enumeration get Codec specialisations, and
 * read_text builds them from tables of texts paired with the error each one should give. The
 * parser is then tested directly on malformed and deeply nested input. The write tests go the
 * other way, through write_text, dump, canonical_text and TextWriter, and take the JSON library's
 * printer or std::to_chars as the yardstick where the output should agree with it.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/command_error.h"

namespace mavren::json {
namespace {

enum class Color { red, green, dark_blue };
// Same order as the enumerators: the tests expect "red" to read as Color::red and Color::dark_blue
// to be written as "dark_blue", so a new colour needs its text at the matching place.
constexpr std::array<std::string_view, 3> kColors{"red", "green", "dark_blue"};

struct Inner {
  bool on = false;
};

// One member of every presence kind, a nested record and an enumeration.
struct Sample {
  std::uint32_t id = 0;
  std::optional<std::string> label;
  Color color = Color::green;
  std::optional<Inner> inner;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because a template can be specialised
// only in a namespace that encloses it. Each must also be declared before the first use that would
// instantiate it, so Color and Inner come before Sample.
template <>
struct Codec<Color> {
  static expected<Color, Error> read(const Value& v) { return read_enum<Color>(v, kColors); }
  static Value write(const Color& c) { return write_enum(c, kColors); }
};
template <>
struct Codec<Inner> {
  static expected<Inner, Error> read(const Value& v) {
    Inner in;
    // The member is filled in place while the fields are read. The lambda runs only on success, so
    // a half-filled record is dropped along with the error.
    return read_record("struct Inner", v, {required("on", in.on)}).map([&] { return std::move(in); });
  }
};
template <>
struct Codec<Sample> {
  static expected<Sample, Error> read(const Value& v) {
    Sample s;
    // The order of this list is also the order of the array form: id, label, color, inner. Moving
    // an entry changes which array element feeds which member.
    return read_record("struct Sample", v,
                       {required("id", s.id), optional("label", s.label), defaulted("color", s.color),
                        defaulted("inner", s.inner)})
        .map([&] { return std::move(s); });
  }
};

namespace {

// "" as the expected error means the text must read.
struct Case {
  const char* text;
  const char* error;
};

// Reads each text as T and compares the outcome with the table. The function returns void because
// ASSERT needs that; a failed ASSERT leaves this call only, so the rest of its table is skipped
// while the calling test goes on.
template <class T>
void expect_reads(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto result = read_text<T>(c.text);
    if (std::strlen(c.error) == 0) {
      EXPECT_TRUE(result.has_value()) << c.text << " -> " << (result ? "" : result.error().message);
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message, c.error) << c.text;
    }
  }
}

// The message tells two kinds of failure apart: "invalid value" for an integer outside the
// target's range, "invalid type" for a number held as floating point. 18446744073709551616 is
// 2^64, one more than 64 unsigned bits can hold, so it arrives as a double and is reported as a
// type error. 1e3 counts as floating point too, although its value is whole.
TEST(JsonRead, IntegerRanges) {
  expect_reads<std::uint64_t>({
      {"18446744073709551615", ""},
      {"9223372036854775808", ""},
      {"0", ""},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"12.5", "invalid type: floating point `12.5`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"\"5\"", "invalid type: string \"5\", expected u64"},
  });
  expect_reads<std::int32_t>({
      {"-2147483648", ""},
      {"2147483647", ""},
      {"3000000000", "invalid value: integer `3000000000`, expected i32"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"12.5", "invalid type: floating point `12.5`, expected i32"},
      {"null", "invalid type: null, expected i32"},
  });
  expect_reads<std::uint32_t>({
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
  });
  // 2^63 still fits an unsigned 64-bit integer, so here it is an integer out of range and not a
  // floating point number as 2^64 is above.
  expect_reads<std::int64_t>({
      {"-9223372036854775808", ""},
      {"9223372036854775807", ""},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
  });
  // The tables only show that the extremes are accepted; these two lines check that they also keep
  // their exact value.
  EXPECT_EQ(read_text<std::uint64_t>("18446744073709551615").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_text<std::int32_t>("-2147483648").value(), std::numeric_limits<std::int32_t>::min());
}

TEST(JsonRead, RecordsFromObjectsAndArrays) {
  // A defaulted member may be absent, but null is accepted only if its own type takes it: inner is
  // an optional and reads null, color is not and refuses it. The array form is stricter about
  // label than the object form: {"id":1} reads, [1] does not.
  expect_reads<Sample>({
      {R"({"id":1})", ""},
      {R"({"id":1,"label":null,"color":"red","inner":null,"extra":[1,{"x":2}]})", ""},
      {R"({"label":"x"})", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":1,"inner":{"on":true,"on":false}})", "duplicate field `on`"},
      {R"({"id":1,"inner":{}})", "missing field `on`"},
      {R"({"z":1,"z":2,"id":3})", ""},  // unknown keys are skipped, repeated or not
      {R"({"id":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":1,"label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"color":null})", "invalid type: null, expected string or map"},
      {R"({"id":1,"inner":"on"})", "invalid type: string \"on\", expected struct Inner"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      // Array form: the required and optional members must be there; defaulted ones may be missing at the end.
      {R"([1,null,"red",[true]])", ""},
      {R"([1,"a"])", ""},
      {R"([1])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      {R"([1,null,"red",null,5])", "invalid length 5, expected fewer elements in array"},
      {R"([1,null,"red",[]])", "invalid length 0, expected struct Inner with 1 elements"},
  });
  auto full = read_text<Sample>(R"([7,"a","dark_blue",{"on":true}])").value();
  EXPECT_EQ(full.id, 7u);
  EXPECT_EQ(full.label, "a");
  EXPECT_EQ(full.color, Color::dark_blue);
  ASSERT_TRUE(full.inner.has_value());
  EXPECT_TRUE(full.inner->on);
  // The members come in another order than the codec lists them, since objects are matched by key
  // and not by place.
  auto sparse = read_text<Sample>(R"({"label":null,"id":2})").value();
  EXPECT_EQ(sparse.label, std::nullopt);
  EXPECT_EQ(sparse.color, Color::green);  // the default stays
  EXPECT_EQ(sparse.inner.has_value(), false);
}

// A variant may be written as a plain string or as an object whose one key is the variant and
// whose value is null. Names are case-sensitive, and an object with no key gets the same error as
// one with two.
TEST(JsonRead, EnumerationForms) {
  expect_reads<Color>({
      {R"("dark_blue")", ""},
      {R"({"red":null})", ""},
      {R"("Red")", "unknown variant `Red`, expected one of `red`, `green`, `dark_blue`"},
      {R"({"blue":null})", "unknown variant `blue`, expected one of `red`, `green`, `dark_blue`"},
      {R"({"red":1})", "invalid type: integer `1`, expected unit"},
      {R"({"red":null,"green":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(0)", "invalid type: integer `0`, expected string or map"},
  });
  EXPECT_EQ(read_text<Color>(R"({"red":null})").value(), Color::red);
  EXPECT_EQ(write_text(Color::dark_blue), R"("dark_blue")");
}

TEST(JsonRead, OptionalsListsAndBooleans) {
  EXPECT_EQ(read_text<std::optional<std::uint64_t>>("null").value(), std::nullopt);
  EXPECT_EQ(read_text<std::optional<std::uint64_t>>("3").value(), 3u);
  EXPECT_EQ(read_text<std::vector<std::string>>(R"(["a","b"])").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_text<std::vector<std::string>>(R"({"a":1})").error().message,
            "invalid type: map, expected a sequence");
  // The error of a bad element comes through as it is, without the element's index.
  EXPECT_EQ(read_text<std::vector<std::string>>(R"(["a",1])").error().message,
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_text<bool>(R"("true")").error().message, "invalid type: string \"true\", expected a boolean");
  // Reading into Value keeps the members in the order of the text: b stays before a.
  EXPECT_EQ(read_text<Value>(R"({"b":1,"a":[null]})").value().dump(), R"({"b":1,"a":[null]})");
}

TEST(JsonParse, RejectsWhatIsNotOneJsonValue) {
  // Besides broken syntax the list holds a byte that is not UTF-8, a lone surrogate escape and a
  // literal cut short.
  const char* bad[] = {"", "{", "{} x", "[1,]", "{\"a\":1,}", "'a'", "\"\xff\"", "\"\\ud800\"", "nul"};
  for (const char* text : bad) {
    auto result = parse(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_FALSE(result.error().message.empty());
    // Messages must not carry the library's own exception prefix.
    EXPECT_EQ(result.error().message.find("[json.exception"), std::string::npos) << result.error().message;
  }
  EXPECT_TRUE(parse(" \n{\"a\" : [1, 2.5, true, null]} \t").has_value());
  // 128 nested arrays must parse and 100000 must be refused with an error instead of exhausting
  // the stack. The test leaves open where between the two the limit lies.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_EQ(parse(std::string(100000, '[') + std::string(100000, ']')).error().message, "recursion limit exceeded");
}

// Members sort by the bytes of their keys: Z (0x5a) before a (0x61), and é last because its first
// UTF-8 byte is 0xc3. Sorting reaches objects inside arrays, but the arrays keep their own order.
TEST(JsonWrite, CanonicalFormSortsMembersAndKeepsTheLastRepeat) {
  auto value = parse(R"({"b":{"y":1,"x":[{"d":1,"c":2}]},"a":1,"é":0,"Z":null,"a":2})").value();
  EXPECT_EQ(canonical_text(value), R"({"Z":null,"a":2,"b":{"x":[{"c":2,"d":1}],"y":1},"é":0})");
  EXPECT_EQ(*member(value, "a"), Value(2));
  // Null stands both for a missing key and, on the next line, for a value that is not an object.
  EXPECT_EQ(member(value, "q"), nullptr);
  EXPECT_EQ(member(Value(1), "a"), nullptr);
  EXPECT_EQ(canonical_text(parse("[3,1,{}]").value()), "[3,1,{}]");
  EXPECT_EQ(canonical_text(parse("18446744073709551615").value()), "18446744073709551615");
}

TEST(JsonWrite, FloatsInShortestFormAndNonFiniteAsNull) {
  // A float has to be printed with a float's precision: widened to double first, 0.1f would come
  // out as 0.10000000149011612.
  EXPECT_EQ(write_text(0.1f), "0.1");
  EXPECT_EQ(write_text(1.0f), "1.0");
  EXPECT_EQ(write_text(-0.5f), "-0.5");
  EXPECT_EQ(write_text(3.4028235e38f), "3.4028235e+38");
  // Floats of this size lie 8192 apart, so the seven digits 9028231 padded with zeros are only
  // 1680 off and still read back as the same float.
  EXPECT_EQ(write_text(90282311680.0f), "90282310000.0");
  EXPECT_EQ(write_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(write_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(write_text(std::numeric_limits<double>::quiet_NaN()), "null");

  // Same layout as the library's printer wherever that one is shortest.
  for (double d : {0.0, -0.0, 1.0, 0.1, 1e20, 1.5e-7, 0.0001, 0.00012, 100000.0, 1e15, 1e16, 123456789012345.0,
                   1234567890123456.0, -2.5e-300, 6.02e23}) {
    EXPECT_EQ(dump(Value(d)), Value(d).dump()) << d;
  }

  // Across many floats: the text reads back as the same float and has no more digits than the shortest.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, not random values, spread the samples over the whole exponent range.
    // Infinities and NaNs are skipped below because they are written as null and would not read
    // back.
    std::uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    const std::string text = write_text(f);
    float back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, f) << text;
    char shortest[32];
    // Without a precision argument to_chars gives the fewest digits that still read back exactly,
    // which makes it the reference for length.
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, f, std::chars_format::scientific).ptr;
    // Significant digits: from the first to the last non-zero digit of the mantissa.
    const auto digits = [](std::string_view s) {
      std::string d;
      for (char c : s.substr(0, s.find_first_of("eE"))) {
        if (c >= '0' && c <= '9') d += c;
      }
      const auto first = d.find_first_not_of('0');
      return first == std::string::npos ? 0 : d.find_last_not_of('0') - first + 1;
    };
    ASSERT_EQ(digits(text), digits(std::string_view(shortest, end))) << text;
  }
}

TEST(JsonWrite, ObjectsKeepTheirOrderAndBadUtf8IsReplaced) {
  auto value = object({{"z", 1}, {"a", Value::array()}, {"m", nullptr}});
  EXPECT_EQ(dump(value), R"({"z":1,"a":[],"m":null})");
  // The lone 0xff byte becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(dump(Value(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(write_text(std::vector<std::optional<std::uint64_t>>{1, std::nullopt}), "[1,null]");
}

TEST(JsonWrite, TextsAreEscapedAsTheLibraryEscapesThem) {
  // Strings with an explicit length are built that way so that a NUL inside does not end them:
  // "nul \0 inside" is 12 bytes. "cut" ends after two bytes of a three-byte character, and the
  // last text puts a backslash right behind a complete one.
  for (const std::string& text :
       {std::string("plain"), std::string("quote \" and \\ back"), std::string("\b\f\n\r\t"),
        std::string("\x01\x1f\x7f", 3), std::string("nul \0 inside", 12), std::string("会议 \"纪要\"\n第二行"),
        std::string("emoji \xf0\x9f\x8e\x99"), std::string("bad \xff byte"), std::string("cut \xe4\xbc"),
        std::string("\xe4\xbc\x9a\\")}) {
    SCOPED_TRACE(text);
    std::string out;
    // The writer appends to the string it was given, so out starts empty here.
    TextWriter(out).text(text);
    EXPECT_EQ(out, Value(text).dump(-1, ' ', false, Value::error_handler_t::replace));
  }
}

TEST(CommandErrorJson, WrittenAsCodeThenMessage) {
  EXPECT_EQ(write_text(CommandError{}), R"({"code":"","message":""})");
  EXPECT_EQ(write_text(CommandError::make("media.cancelled", "已取消")),
            R"({"code":"media.cancelled","message":"已取消"})");
  // Writing puts code first, while reading takes the two members in either order.
  EXPECT_EQ(read_text<CommandError>(R"({"message":"m","code":"c"})").value(), CommandError::make("c", "m"));
}

}  // namespace
}  // namespace mavren::json
