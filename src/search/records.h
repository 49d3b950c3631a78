// The full-text index's records: the document that callers index and one result of a query.
#pragma once
#include <string>

#include "common/json.h"

namespace mavren::search {

// One document per (kind, id); body is empty when the object has none.
struct SearchDoc {
  std::string kind;
  std::string id;
  std::string title;
  std::string body;

  friend bool operator==(const SearchDoc&, const SearchDoc&) = default;
};

// One result of a query, as the page receives it.
struct SearchHit {
  std::string kind;
  std::string id;
  std::string title;
  std::string snippet;
  float score = 0;

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

}  // namespace mavren::search

namespace mavren::json {
// {"kind", "id", "title", "snippet", "score"}; score in shortest f32 form.
MAVREN_JSON_WRITER(search::SearchHit);
}  // namespace mavren::json
