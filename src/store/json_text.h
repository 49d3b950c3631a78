// Free-form JSON values as the store keeps them: compact text, object members sorted by name.
#pragma once
#include <string_view>

#include "common/json.h"

namespace mavren::store {

// One JSON value with nothing but white space around it; any other stored text reads as null.
inline json::Value json_or_null(std::string_view text) {
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value();
}

}  // namespace mavren::store
