/*
 * Prints the client's name and version as one line and returns 0.
 */
#include "app/run.h"

#include <cstdio>

#include "common/version.h"

namespace mavren::app {

int run(int, char**) {
  std::printf("Mavren.AI %.*s\n", static_cast<int>(client_version().size()), client_version().data());
  return 0;
}

}  // namespace mavren::app
