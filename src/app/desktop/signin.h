// The sign-in plugin on the desktop: its set-up (token file, HTTP client, the session loaded from disk) and
// the system browser behind it.
#pragma once
#include <memory>
#include <string>

#include "app/desktop/gtk_app.h"
#include "logto/session.h"

namespace mavren::app {

// Opens addresses with the desktop's default handler, on the main loop (never through a shell).
std::shared_ptr<logto::BrowserOpener> desktop_browser_opener();

// The plugin `logto`: registers the `logto::LogtoState` whose token file is auth/logto.json in the
// application-data folder and whose requests carry `user_agent`.
PluginInit logto_plugin(std::string user_agent);

}  // namespace mavren::app
