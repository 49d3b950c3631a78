// The strict JSON reader on arbitrary text: parsing, then writing back and parsing again must give the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mavren;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto again = json::parse(json::dump(*value));
  if (!again || json::dump(*again) != json::dump(*value)) std::abort();
  return 0;
}
