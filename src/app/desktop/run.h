// The client's entry: builds the compiled-in context, assembles the shell (plugins, state objects, hooks),
// builds the application and runs its main loop; and the two callbacks the plugins call back into.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace mavren::app {

class GtkApp;

// Main thread only; returns the process exit status when the main loop ends.
int run(int argc, char** argv);

// A second launch of the executable handed its arguments to this instance: its deep links are announced,
// then window `main` is brought forward. The working folder is not used. Main thread.
void on_second_instance(GtkApp& app, std::vector<std::string> args, std::string cwd);

// The listener of "deep-link://new-url": logs each address of the payload (a JSON list of addresses) as
// "收到深链:" followed by its scheme, "://", host and path. A payload that is not such a list logs nothing.
void log_deep_links(std::string_view payload_json);

}  // namespace mavren::app
