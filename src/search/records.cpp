/*
 * Builds the JSON object for one search hit; only the score is first turned into a value by
 * json::write.
 */
#include "search/records.h"

namespace mavren::json {

Value Codec<search::SearchHit>::write(const search::SearchHit& hit) {
  return object({{"kind", hit.kind},
                 {"id", hit.id},
                 {"title", hit.title},
                 {"snippet", hit.snippet},
                 {"score", json::write(hit.score)}});
}

}  // namespace mavren::json
