// The set-up hook: runs once on the main thread when the application has been built, before its main loop.
#pragma once
#include <string>

#include "common/result.h"

namespace mavren::app {

class GtkApp;

// Opens the store in the application-data folder and starts the long-lived parts of the client. An error
// (no application-data folder, a store that cannot be opened or migrated) ends start-up.
expected<void, std::string> app_setup(GtkApp& app);

}  // namespace mavren::app
