/*
 * Turns JSON text into a tree and back, and checks trees against typed records. On the way in,
 * parse drives a SAX builder that grows the tree through a stack of open containers; read_record,
 * read_variant_index and the codecs then pull typed values out of it and return the first problem
 * as an Error. On the way out, TextWriter walks a tree and appends to the caller's string, and
 * dump and canonical_text are built on it. Error messages quote floats and strings through the
 * same writer.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text.h"

namespace mavren::json {
namespace {

// Counts the containers open at once: 128 nested arrays parse, and the 129th opening bracket fails
// in open().
constexpr std::size_t kMaxDepth = 128;

using ObjectBase = std::vector<std::pair<const std::string, Value>>;

// Builds the tree itself (rather than nlohmann's DOM parser) so that a repeated key stays a second member
// and nesting is bounded.
class TreeBuilder : public nlohmann::json_sax<Value> {
 public:
  // Stays null until the first value arrives; slot() hands out its address while no container is
  // open.
  Value root;
  std::string error;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // The name waits here until the next value claims it through slot(). A container claims its own
  // name before its inner keys arrive, so one string is enough at any depth.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description and position.
    std::string_view what = e.what();
    // The first "] " ends the tag. Number overflow is also reported by this path, under an
    // out_of_range tag, so only the common prefix is tested.
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

 private:
  // The first message wins, and the false result makes sax_parse stop.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  // Makes room for the next value and returns where it goes: the root, a new last element, or a
  // new last member named by key_. The pointer holds only until the same parent gets another
  // child, since its vector may then reallocate.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(Value());
      return &parent.back();
    }
    // The base vector's emplace_back appends even when the key is already there.
    auto& members = static_cast<ObjectBase&>(parent.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key_), Value());
    return &members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value container) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Value* target = slot();
    *target = std::move(container);
    // New values now go into this container, until close() pops it and its parent is current
    // again.
    stack_.push_back(target);
    return true;
  }
  // The parser reports an end only for a container it has started, so the stack is not empty here.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Value*> stack_;  // open containers; each lives in its parent, which is not touched meanwhile
  std::string key_;
};

std::string backquoted(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

// For a value of an acceptable JSON type whose range or shape is wrong; invalid_type is for the
// wrong type.
Error invalid_value(const Value& found, std::string_view expected) {
  return Error{"invalid value: " + describe(found) + ", expected " + std::string(expected)};
}

// The shortest digits that read back as `v` (std::to_chars is exact where the library's own printer is not
// always shortest), laid out as the library lays out numbers: "0.1", "100000.0", "1e+20", "1.5e-07".
void format_double(std::string& out, double v) {
  // Large enough for the longest result: -1.2345678901234567e-308 has 24 characters.
  char buffer[40];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  std::string digits;
  // 12.5 arrives as 1.25e+01; dropping the point leaves the digits 125, with exponent 1.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars takes a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point from the start of the digits
  // Plain notation is used for n from -3 to 15: 0.0001 has n = -3 and stays plain, while 0.00001
  // has n = -4 and becomes 1e-05. At the other end 1e14 has n = 15 and gets its zeros, while 1e15
  // becomes 1e+15.
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  // A whole number: 100000 has the digit 1, so k = 1, n = 6 and five zeros follow. The .0 makes it
  // parse as a float again.
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    // The point falls inside the digits: 125 with n = 2 gives 12.5.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    // Below one: 0.05 has the digit 5 and n = -1, so one zero goes before the 5.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

}  // namespace

// The serializer appends to the same string as out_, so its pieces fall in order with those
// written directly. The string must outlive the writer. The replace handler keeps bad UTF-8 from
// throwing.
TextWriter::TextWriter(std::string& out)
    : out_(out),
      serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                  nlohmann::detail::error_handler_t::replace) {}

// The parameter hides the method's name, hence this->value in the recursion. A repeated key is
// written as often as it is stored.
void TextWriter::value(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      out_ += '{';
      bool first = true;
      for (const auto& [key, member_value] : value.get_ref<const Value::object_t&>()) {
        if (!first) out_ += ',';
        first = false;
        text(key);
        out_ += ':';
        this->value(member_value);
      }
      out_ += '}';
      return;
    }
    case Value::value_t::array: {
      out_ += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out_ += ',';
        first = false;
        this->value(element);
      }
      out_ += ']';
      return;
    }
    case Value::value_t::string:
      text(value.get_ref<const std::string&>(), &value);
      return;
    case Value::value_t::number_integer:
      integer(value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      integer(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float: {
      const double v = value.get<double>();
      // format_double looks for an exponent, which the to_chars text of NaN or infinity lacks.
      if (std::isfinite(v)) {
        format_double(out_, v);
      } else {
        out_ += "null";
      }
      return;
    }
    // Null and booleans come here.
    default:
      serializer_.dump(value, false, false, 0);
      return;
  }
}

// as_value saves copying the text into a new Value just to have its bad bytes replaced. It is
// printed in place of the text, so the two must match.
void TextWriter::text(std::string_view text, const Value* as_value) {
  // Works whether char is signed or not: a byte from 0x80 up is either negative or above 0x7e, so
  // it fails the test.
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out_ += '"';
    out_ += text;
    out_ += '"';
  } else if (text::is_valid_utf8(text)) {
    escaped(text);
  } else if (as_value) {
    serializer_.dump(*as_value, false, false, 0);
  } else {
    serializer_.dump(Value(std::string(text)), false, false, 0);
  }
}

// The serializer's escaping of valid UTF-8: the short forms, \u00XX for the other control characters, every
// other byte as it is.
void TextWriter::escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  // Start of the bytes not yet copied. Ordinary bytes go out as whole runs: for a"b, the a is
  // appended at the quote, then the escape, and the b after the loop.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.substr(from, i - from));
    from = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xf];
    }
  }
  out_.append(text.substr(from));
  out_ += '"';
}

void TextWriter::optional_text(const std::optional<std::string>& text) {
  if (text) {
    this->text(*text);
  } else {
    out_ += "null";
  }
}

void TextWriter::optional_integer(const std::optional<std::int64_t>& n) {
  if (n) {
    integer(*n);
  } else {
    out_ += "null";
  }
}

template <class T>
void TextWriter::append_integer(T n) {
  // The longest 64-bit integers take 20 characters, sign included.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out_.append(digits, end);
}

void TextWriter::integer(std::int64_t n) { append_integer(n); }
void TextWriter::integer(std::uint64_t n) { append_integer(n); }

expected<Value, Error> parse(std::string_view text) {
  TreeBuilder builder;
  const bool ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true);
  if (!ok) return unexpected(Error{builder.error.empty() ? "invalid JSON" : builder.error});
  // root is a member of a local, so without the move the whole tree would be copied.
  return std::move(builder.root);
}

std::string dump(const Value& value) {
  std::string out;
  TextWriter(out).value(value);
  return out;
}

Value canonical(const Value& value) {
  if (value.is_array()) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(canonical(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Views and pointers into the argument, so no member is copied while the order is being settled.
  std::vector<std::pair<std::string_view, const Value*>> members;
  for (const auto& [key, member_value] : value.items()) {
    const std::string_view name = key;  // clang before 16 cannot capture a structured binding
    // A linear search for each member: the cost grows with the square of the member count.
    auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (same != members.end()) {
      same->second = &member_value;  // the last one wins
    } else {
      members.emplace_back(key, &member_value);
    }
  }
  // std::string_view compares as unsigned bytes, which is the order of code points in UTF-8.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::object();
  // Names are unique by now, so each assignment appends and the sorted order stays:
  // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  for (const auto& [key, member_value] : members) out[std::string(key)] = canonical(*member_value);
  return out;
}

std::string canonical_text(const Value& value) { return dump(canonical(value)); }

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  // Runs to the end without a break, so that a later repeat replaces an earlier find. The result
  // points into the object and lasts no longer than it.
  for (const auto& [k, v] : object.get_ref<const Value::object_t&>()) {
    if (k == key) found = &v;
  }
  return found;
}

Value object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value out = Value::object();
  // A repeated key overwrites the earlier value but keeps its first position.
  for (const auto& [key, value] : members) out[std::string(key)] = value;
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean " + backquoted(value.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer " + backquoted(value.dump());
    case Value::value_t::number_float:
      return "floating point " + backquoted(dump(value));
    case Value::value_t::string:
      return "string " + dump(value);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

// Values go straight into the targets through each field's read function, which knows the type
// behind the void pointer. In an object, an absent optional or defaulted member leaves its target
// untouched.
expected<void, Error> read_record(std::string_view name, const Value& value, std::initializer_list<Field> fields) {
  const std::string record(name);
  if (value.is_array()) {
    const std::size_t length = value.size();
    std::size_t index = 0;
    for (const Field& field : fields) {
      // With three fields, the last one defaulted, an array of two is complete, while an array of
      // one fails with invalid length 1.
      if (index < length) {
        if (auto r = field.read(field.target, value[index]); !r) return r;
      } else if (field.presence != Presence::kDefaulted) {
        return unexpected(Error{"invalid length " + std::to_string(index) + ", expected " + record + " with " +
                                std::to_string(fields.size()) + " elements"});
      }
      ++index;
    }
    // Tested after the fields are read, so a bad element is reported before surplus ones.
    if (length > fields.size()) {
      return unexpected(Error{"invalid length " + std::to_string(length) + ", expected fewer elements in array"});
    }
    return {};
  }
  if (!value.is_object()) return unexpected(invalid_type(value, record));

  std::vector<bool> seen(fields.size(), false);
  // Members are taken in stored order, so with several bad ones the earliest is reported.
  for (const auto& [key, member_value] : value.get_ref<const Value::object_t&>()) {
    std::size_t i = 0;
    for (const Field& field : fields) {
      if (field.key == key) {
        if (seen[i]) return unexpected(Error{"duplicate field " + backquoted(key)});
        seen[i] = true;
        if (auto r = field.read(field.target, member_value); !r) return r;
        break;
      }
      ++i;
    }
  }
  // Missing members are looked for last and in declared order, so a bad or repeated member is
  // reported first.
  std::size_t i = 0;
  for (const Field& field : fields) {
    if (!seen[i] && field.presence == Presence::kRequired) {
      return unexpected(Error{"missing field " + backquoted(field.key)});
    }
    ++i;
  }
  return {};
}

expected<std::size_t, Error> read_variant_index(const Value& value, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& text) -> expected<std::size_t, Error> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    std::string message = "unknown variant " + backquoted(text) + ", expected ";
    if (names.size() == 1) {
      message += backquoted(names[0]);
    } else if (names.size() == 2) {
      message += backquoted(names[0]) + " or " + backquoted(names[1]);
    } else {
      message += "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) message += ", ";
        message += backquoted(names[i]);
      }
    }
    return unexpected(Error{std::move(message)});
  };
  if (value.is_string()) return lookup(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const auto& members = value.get_ref<const Value::object_t&>();
    // The size counts repeats, since parse keeps them, so {"mic":null,"mic":null} is refused here.
    if (members.size() != 1) return unexpected(invalid_value(value, "map with a single key"));
    // The name is looked up before its value is tested, so an unknown name is reported even when
    // the value is wrong too.
    auto index = lookup(members.front().first);
    if (!index) return index;
    if (!members.front().second.is_null()) return unexpected(invalid_type(members.front().second, "unit"));
    return index;
  }
  return unexpected(invalid_type(value, "string or map"));
}

expected<bool, Error> Codec<bool>::read(const Value& value) {
  if (!value.is_boolean()) return unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

expected<std::string, Error> Codec<std::string>::read(const Value& value) {
  if (!value.is_string()) return unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

expected<void, Error> check_integer(const Value& value, bool is_signed, std::size_t bits) {
  const std::string name = (is_signed ? "i" : "u") + std::to_string(bits);
  // The parser stores an integer too large for 64 bits as a float, so 18446744073709551616 is an
  // invalid type here, not an out-of-range value.
  if (!value.is_number_integer()) return unexpected(invalid_type(value, name));  // also false for floats
  // In 128 bits every width's bounds and every parsed integer compare directly.
  using Wide = __int128;
  const Wide v = value.is_number_unsigned() ? Wide(value.get<std::uint64_t>()) : Wide(value.get<std::int64_t>());
  // For 8 bits the bounds are -128 to 127 signed and 0 to 255 unsigned.
  const Wide lo = is_signed ? -(Wide(1) << (bits - 1)) : 0;
  const Wide hi = (Wide(1) << (is_signed ? bits - 1 : bits)) - 1;
  const bool fits = lo <= v && v <= hi;
  if (!fits) return unexpected(invalid_value(value, name));
  return {};
}

expected<float, Error> Codec<float>::read(const Value& value) {
  // Integers count as numbers, so 5 reads as 5.0. Null does not, so a NaN written as null cannot
  // be read back.
  if (!value.is_number()) return unexpected(invalid_type(value, "f32"));
  return static_cast<float>(value.get<double>());
}

// Widened directly, 0.1f would be 0.10000000149011612; through the text 1e-01 it becomes the
// double 0.1.
Value Codec<float>::write(const float& value) {
  if (!std::isfinite(value)) return Value(nullptr);
  // The shortest digits that read back as this float (scientific, so that large values are not printed
  // exactly); as a double it prints with the same digits.
  char buffer[32];
  // to_chars writes no terminator and strtod needs one; the buffer has room to spare for it.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  *end = '\0';
  return Value(std::strtod(buffer, nullptr));
}

expected<double, Error> Codec<double>::read(const Value& value) {
  if (!value.is_number()) return unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

// The null is stored in the tree itself, so code that inspects the Value sees null and not a
// non-finite float.
Value Codec<double>::write(const double& value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

}  // namespace mavren::json
