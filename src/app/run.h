// The client's entry: builds the configuration, the shell and the state objects, and runs the main loop.
#pragma once

namespace mavren::app {

// Main thread only; returns the process exit code.
int run(int argc, char** argv);

}  // namespace mavren::app
