/*
 * Serialises the track-clearing counts to JSON, with `freed_bytes` under the camelCase name
 * `freedBytes`.
 */
#include "app/recording/clear_tracks_result.h"

namespace mavren::json {

Value Codec<app::ClearTracksResult>::write(const app::ClearTracksResult& r) {
  return object({{"recordings", r.recordings}, {"freedBytes", r.freed_bytes}});
}

}  // namespace mavren::json
