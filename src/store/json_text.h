// Free-form JSON values as the store keeps them: compact text, object members sorted by name.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/records.h"
#include "store/store_error.h"

namespace mavren::store {

// Compact JSON text of `value`; Json when it cannot be written (a text that is not UTF-8).
inline expected<std::string, StoreError> to_json_text(const JsonValue& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return make_unexpected(StoreError::Json(e.what()));
  }
}

// One JSON value with nothing but white space around it; any other stored text reads as null.
inline JsonValue json_or_null(std::string_view text) {
  auto value = JsonValue::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? JsonValue() : value;
}

}  // namespace mavren::store
