#include "store/store_error.h"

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

}  // namespace mavren::store
