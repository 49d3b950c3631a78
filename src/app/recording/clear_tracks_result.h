// Records of the recording commands that only the command layer writes.
#pragma once
#include <cstdint>

#include "common/json.h"

namespace mavren::app {

// The answer of `recordings_clear_tracks`.
struct ClearTracksResult {
  std::uint32_t recordings = 0;   // recordings whose track files were removed
  std::uint64_t freed_bytes = 0;  // bytes freed

  friend bool operator==(const ClearTracksResult&, const ClearTracksResult&) = default;
};

}  // namespace mavren::app

namespace mavren::json {
// {"recordings", "freedBytes"}
MAVREN_JSON_WRITER(app::ClearTracksResult);
}  // namespace mavren::json
