// Strict JSON reading and ordered writing, one implementation for every module.
//
// Reading is two steps: `parse` turns text into a `Value`, `read<T>` turns a `Value` into a record. The rules:
// unknown members are skipped; a member a record knows, given twice, is an error; a record is also read from
// the array of its members in declared order; an enumeration is its exact string, or an object with that
// string as its only key and null as the value; integers must fit their type exactly (fractions and
// exponents never do); an optional member is none when absent or null. Errors are values (`Error`) with the
// reader's description: "missing field `x`", "duplicate field `x`", "invalid type: string \"a\", expected
// a boolean", "invalid length 1, expected struct StartArgs with 5 elements", "unknown variant `Mic`, expected
// one of `mic`, `system`, `both`". The first error ends the reading; nothing is half-read.
//
// Writing: `write(v)` gives an `ordered_json` whose members stand in the record's declared order, `dump`
// gives compact text. f32 values are written as the shortest decimal that reads back to the same float
// (0.1f as 0.1); non-finite numbers as null.
//
// Customization point: a type becomes readable and/or writable by specializing `json::Codec<T>` with
//   static expected<T, Error> read(const Value&);   // for types that are read
//   static Value write(const T&);                    // for types that are written
// Generic code (typed settings, command arguments, answers) uses `read<T>` / `write` and can check the
// `Readable<T>` / `Writable<T>` concepts. Example, in a module's header and .cpp:
//
//   struct Point { std::int32_t x = 0; std::optional<std::int32_t> y; };    // in namespace mavren::geo
//   namespace mavren::json { MAVREN_JSON_CODEC(geo::Point); }                  // header, after the type
//
//   expected<geo::Point, Error> Codec<geo::Point>::read(const Value& v) {      // .cpp, in mavren::json
//     geo::Point p;
//     return read_record("struct Point", v, {required("x", p.x), optional("y", p.y)}).map([&] { return p; });
//   }
//   Value Codec<geo::Point>::write(const geo::Point& p) {
//     return object({{"x", p.x}, {"y", json::write(p.y)}});                    // {"x":1,"y":null}
//   }
//
// Enumerations: declare with MAVREN_JSON_CODEC(E) and define with MAVREN_JSON_ENUM_DEFINITION(E, names), names
// being the table of their strings indexed by the enumerators' values 0..N-1.
//
// Everything here is a pure function of its arguments: any thread. Nothing throws.
#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace mavren::json {

// Every JSON value this code makes or reads: objects keep their members in insertion order.
using Value = nlohmann::ordered_json;

// A reading failure: the reader's description of the first problem.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
struct Codec;  // specialize per type; see above

template <class T>
concept Readable = requires(const Value& v) {
  { Codec<T>::read(v) } -> std::same_as<expected<T, Error>>;
};
template <class T>
concept Writable = requires(const T& t) {
  { Codec<T>::write(t) } -> std::same_as<Value>;
};

// Declare a codec (both ways, read only, write only) whose functions the type's .cpp defines; use them inside
// namespace mavren::json, each followed by a semicolon.
#define MAVREN_JSON_CODEC(T)                                                                      \
  template <>                                                                                     \
  struct Codec<T> {                                                                               \
    static ::mavren::expected<T, ::mavren::json::Error> read(const ::mavren::json::Value& value); \
    static ::mavren::json::Value write(const T& value);                                           \
  }
#define MAVREN_JSON_READER(T)                                                                     \
  template <>                                                                                     \
  struct Codec<T> {                                                                               \
    static ::mavren::expected<T, ::mavren::json::Error> read(const ::mavren::json::Value& value); \
  }
#define MAVREN_JSON_WRITER(T)                           \
  template <>                                           \
  struct Codec<T> {                                     \
    static ::mavren::json::Value write(const T& value); \
  }

// Defines the read and write of an enumeration's codec (declared by MAVREN_JSON_CODEC) over the table of its
// strings (see read_enum); use it in the .cpp, inside namespace mavren::json.
#define MAVREN_JSON_ENUM_DEFINITION(E, names)                                                       \
  ::mavren::expected<E, ::mavren::json::Error> Codec<E>::read(const ::mavren::json::Value& value) { \
    return ::mavren::json::read_enum<E>(value, names);                                              \
  }                                                                                                 \
  ::mavren::json::Value Codec<E>::write(const E& value) { return ::mavren::json::write_enum(value, names); }

// ---- text ----

// Parses one JSON value; only white space may follow it. Invalid UTF-8, lone surrogates and nesting deeper
// than 128 levels are errors. A key repeated inside an object is kept as a second member (in text order) so
// that record readers can report it; `member` and `canonical` let the last one win.
expected<Value, Error> parse(std::string_view text);

// Compact text (no blanks): numbers in their shortest exact form, non-finite ones as null, and U+FFFD for
// the bad bytes of a string that is not valid UTF-8. Use this rather than Value::dump, which throws on such
// strings and does not always print the shortest digits.
std::string dump(const Value& value);

// Writes JSON text into `out` a piece at a time, exactly as `dump` writes it, without a Value for each piece:
// for answers of thousands of rows. Plain ASCII text and integers go straight in, other UTF-8 text escaped
// as the library's serializer escapes it, and only text that is not UTF-8 through one serializer (which
// replaces the bad bytes). The punctuation between pieces is the caller's, appended to the same text.
class TextWriter {
 public:
  explicit TextWriter(std::string& out);
  void value(const Value& value);
  // A string; `as_value` is the same text as a Value when the caller has one.
  void text(std::string_view text, const Value* as_value = nullptr);
  void optional_text(const std::optional<std::string>& text);  // none is null
  void optional_integer(const std::optional<std::int64_t>& n);  // none is null
  void integer(std::int64_t n);
  void integer(std::uint64_t n);

 private:
  template <class T>
  void append_integer(T n);

  void escaped(std::string_view text);

  std::string& out_;
  nlohmann::detail::serializer<Value> serializer_;
};

// The canonical form of a free-form value: object members sorted by name (byte order), a repeated key
// keeping its last value, arrays and scalars unchanged. `canonical_text` is its compact text, the form in
// which raw values are stored.
Value canonical(const Value& value);
std::string canonical_text(const Value& value);

// The value of `key` in `object` (the last one when repeated), or nullptr when absent or not an object.
const Value* member(const Value& object, std::string_view key);

// Builds an object with the members in the order given.
Value object(std::initializer_list<std::pair<std::string_view, Value>> members);

// ---- generic entry points ----

template <Readable T>
expected<T, Error> read(const Value& value) {
  return Codec<T>::read(value);
}

template <Readable T>
expected<T, Error> read_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return unexpected(std::move(value.error()));
  return Codec<T>::read(*value);
}

template <Writable T>
Value write(const T& value) {
  return Codec<T>::write(value);
}

template <Writable T>
std::string write_text(const T& value) {
  return dump(Codec<T>::write(value));
}

// ---- building blocks for codecs ----

// How a value's JSON type is named in errors: "null", "boolean `true`", "integer `5`", "floating point
// `12.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
Error invalid_type(const Value& found, std::string_view expected);

// Records. A Field binds a member name to where its value goes.
enum class Presence {
  kRequired,   // object: missing is an error; array: must be there
  kOptional,   // std::optional target: absent or null is none; array: must be there (null for none)
  kDefaulted,  // target keeps its prior value when absent; array: may be missing at the end
};
struct Field {
  std::string_view key;
  Presence presence;
  void* target;
  expected<void, Error> (*read)(void* target, const Value& value);
};

template <class T>
expected<void, Error> read_into(void* target, const Value& value) {
  auto result = Codec<T>::read(value);
  if (!result) return unexpected(std::move(result.error()));
  *static_cast<T*>(target) = std::move(*result);
  return {};
}

template <Readable T>
Field required(std::string_view key, T& target) {
  return {key, Presence::kRequired, &target, &read_into<T>};
}
template <Readable T>
Field optional(std::string_view key, std::optional<T>& target) {
  return {key, Presence::kOptional, &target, &read_into<std::optional<T>>};
}
// The target's current value is the default. With a std::optional target, null reads as none; for any
// other type null is a type error, as for a required member.
template <Readable T>
Field defaulted(std::string_view key, T& target) {
  return {key, Presence::kDefaulted, &target, &read_into<T>};
}

// Reads `value` as the record `name` ("struct StartArgs") from an object or an array, storing into the
// fields' targets. On failure the targets may hold partial values: discard them.
expected<void, Error> read_record(std::string_view name, const Value& value, std::initializer_list<Field> fields);

// Enumerations whose enumerators are 0..names.size()-1, names[i] being the JSON string of enumerator i.
expected<std::size_t, Error> read_variant_index(const Value& value, std::span<const std::string_view> names);

template <class E>
expected<E, Error> read_enum(const Value& value, std::span<const std::string_view> names) {
  auto index = read_variant_index(value, names);
  if (!index) return unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}
template <class E>
Value write_enum(E value, std::span<const std::string_view> names) {
  return Value(std::string(names[static_cast<std::size_t>(value)]));
}

// ---- built-in codecs ----

// Whether `value` is an integer in the range of a `bits`-wide signed or unsigned integer.
expected<void, Error> check_integer(const Value& value, bool is_signed, std::size_t bits);

template <>
struct Codec<bool> {
  static expected<bool, Error> read(const Value& value);
  static Value write(const bool& value) { return Value(value); }
};
template <>
struct Codec<std::string> {
  static expected<std::string, Error> read(const Value& value);
  static Value write(const std::string& value) { return Value(value); }
};
// Integers of any width (i32, u32, i64, u64, ...): the value must fit exactly; fractions and exponents never do.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static expected<T, Error> read(const Value& value) {
    auto fits = check_integer(value, std::is_signed_v<T>, 8 * sizeof(T));
    if (!fits) return unexpected(std::move(fits.error()));
    return value.get<T>();
  }
  static Value write(const T& value) { return Value(value); }
};
// f32: any JSON number (rounded to float); written in shortest form, non-finite as null.
template <>
struct Codec<float> {
  static expected<float, Error> read(const Value& value);
  static Value write(const float& value);
};
template <>
struct Codec<double> {
  static expected<double, Error> read(const Value& value);
  static Value write(const double& value);
};
// Any JSON value, null included, taken and written unchanged.
template <>
struct Codec<Value> {
  static expected<Value, Error> read(const Value& value) { return value; }
  static Value write(const Value& value) { return value; }
};

template <class T>
struct Codec<std::optional<T>> {
  static expected<std::optional<T>, Error> read(const Value& value) requires Readable<T> {
    if (value.is_null()) return std::optional<T>();
    auto inner = Codec<T>::read(value);
    if (!inner) return unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
  }
  static Value write(const std::optional<T>& value) requires Writable<T> {
    return value ? Codec<T>::write(*value) : Value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static expected<std::vector<T>, Error> read(const Value& value) requires Readable<T> {
    if (!value.is_array()) return unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = Codec<T>::read(element);
      if (!item) return unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Value write(const std::vector<T>& value) requires Writable<T> {
    Value out = Value::array();
    for (const auto& item : value) out.push_back(Codec<T>::write(item));
    return out;
  }
};

}  // namespace mavren::json
