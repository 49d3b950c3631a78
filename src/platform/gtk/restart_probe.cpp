// Test helper: a program that restarts itself through restart_process once the file "go" appears in the
// folder given as its first argument. The run it restarts into is given the extra argument "again" and
// only leaves the file "old-again" behind, so a test can tell which program the restart ran.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/gtk/desktop.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path dir = argv[1];
  if (argc > 2 && std::string(argv[2]) == "again") {
    std::ofstream(dir / "old-again") << "again\n";
    return 0;
  }
  std::ofstream(dir / "started") << "started\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(dir / "go")) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string failure = mavren::platform::gtk::restart_process({argv[0], argv[1], "again"});
  std::ofstream(dir / "failed") << failure << "\n";
  return 1;
}
