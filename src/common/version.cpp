/*
 * Answers a view of MAVREN_VERSION, which is fixed at compile time.
 */
#include "common/version.h"

namespace mavren {

std::string_view client_version() { return MAVREN_VERSION; }

}  // namespace mavren
