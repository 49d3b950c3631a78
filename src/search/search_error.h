// The full-text index's error and its command-error conversion.
#pragma once
#include <string>
#include <system_error>

#include "common/command_error.h"

namespace mavren::search {

enum class SearchErrorKind {
  Index,  // a failure of the index engine, with its text
  Io,     // the index folder could not be created, read or written
};

// A plain value, any thread. `detail` is the engine's text (Index) or the system's text of `io` (Io).
struct SearchError {
  SearchErrorKind kind = SearchErrorKind::Index;
  std::string detail;
  std::error_code io;

  static SearchError index(std::string text) { return {SearchErrorKind::Index, std::move(text), {}}; }
  static SearchError from_io(const std::error_code& error) { return {SearchErrorKind::Io, error.message(), error}; }

  // "索引错误:" or "索引目录读写失败:" directly followed by the inner text.
  std::string display() const;
};

// Code "search.index" or "search.io", message the display text.
CommandError search_error_to_command_error(const SearchError& error);

}  // namespace mavren::search
