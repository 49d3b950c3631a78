/*
 * Turns a store error into its display text and pairs that text with a machine-readable code for
 * callers that deal in command errors.
 */
#include "store/store_error.h"

#include <array>

namespace mavren::store {

std::string StoreError::display() const {
  switch (kind_) {
    case Kind::Database:
      return "数据库错误:" + detail_;
    case Kind::Migration:
      return "迁移失败:" + detail_;
    case Kind::Json:
      return "JSON 编解码失败:" + detail_;
    case Kind::NotFound:
      return "找不到记录:" + detail_;
  }
  return detail_;
}

CommandError store_error_to_command_error(const StoreError& error) {
  // A kind's enum position picks its entry, so Json, at 2, gives "store.json".
  static constexpr std::array<const char*, 4> kCodes = {"store.db", "store.migration", "store.json",
                                                        "store.not_found"};
  return CommandError::make(kCodes[static_cast<size_t>(error.kind())], error.display());
}

}  // namespace mavren::store
