// The front end (web/) as built into this program by the asset generator.
#pragma once
#include <string>

#include "common/result.h"
#include "config/embedded_assets.h"

namespace mavren::config {

// A view over the table inside the executable; cheap, any thread. An error means the build embedded a
// damaged table, which the frame treats as fatal.
expected<EmbeddedAssetTable, std::string> embedded_web_assets();

}  // namespace mavren::config
