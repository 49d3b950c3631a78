/*
 * Parses version text into three numbers and two identifier lists, writes it back, and orders two
 * versions. Parsing takes the build part off first, then the pre-release part, and reads what
 * remains as the numbers; any breach of the syntax gives no result. Comparison goes through the
 * numbers, the pre-release part and the build part, and stops at the first difference. Identifiers
 * stay text throughout, so digit strings are compared without conversion.
 */
#include "update/semver.h"

#include <charconv>

namespace mavren::update {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes "0" but not "01". A value beyond 64 bits, such as 99999999999999999999, is refused through
// the from_chars error.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The loop body runs at least once, so empty text is refused too: "1.2.3+" fails here just as
// "a..b" does.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_strict) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::nullopt;
    }
    // number also sets a 64-bit limit on numeric identifiers in strict mode. Build parts are read
    // without it, so "001" passes there.
    if (numeric_strict && all_digits(id) && !number(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Digits only: the longer (leading zeros are refused in pre-release parts) is the larger.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      // With equal lengths, byte order is also numeric order.
      if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  // All shared identifiers are equal here, so "alpha" comes before "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    // Parsed identifiers are never empty, so an empty out marks the first one.
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part must go first because it may contain "-": in "1.0.0+a-b" the dash does not
  // start a pre-release part.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-a-b" has the single identifier "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is above its own pre-releases: 1.0.0-rc.1 comes before 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
  // The opposite of the pre-release rule: 1.0.0 comes before 1.0.0+1. As the build part counts,
  // operator== also tells those two apart.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_ids(a.build, b.build);
}

}  // namespace mavren::update
