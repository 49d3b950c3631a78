// Semantic versions (major.minor.patch[-pre][+build]) and their order. Pure functions; any thread.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavren::update {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  // Strict: three numbers without leading zeros, identifiers of [0-9A-Za-z-], none empty, numeric pre-release
  // identifiers without leading zeros. None for anything else.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

// Numbers first; then a version with a pre-release part is lower than one without, identifiers comparing
// numerically when both are numbers, numbers below words, words by bytes, a shorter prefix lower; last the
// build metadata in the same way, no metadata being the lowest.
std::strong_ordering compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace mavren::update
