// The JSON forms of the permission vocabulary: `PermissionKind` is read from the "kind" argument of the
// permission commands, `PermissionStatus` is written as their answer (a bare string such as
// "not_determined").
#pragma once
#include "audio/permission.h"
#include "common/json.h"

namespace mavren::json {
MAVREN_JSON_CODEC(audio::PermissionKind);
MAVREN_JSON_CODEC(audio::PermissionStatus);
}  // namespace mavren::json
