/*
 * Words an index failure for display and wraps that same text in a command error whose code tells
 * the two kinds apart.
 */
#include "search/search_error.h"

namespace mavren::search {

std::string SearchError::display() const {
  return (kind == SearchErrorKind::Index ? "索引错误:" : "索引目录读写失败:") + detail;
}

CommandError search_error_to_command_error(const SearchError& error) {
  return CommandError::make(error.kind == SearchErrorKind::Index ? "search.index" : "search.io", error.display());
}

}  // namespace mavren::search
