// One result of a full-text query, as the page receives it.
#pragma once
#include <string>

#include "common/json.h"

namespace mavren::search {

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
