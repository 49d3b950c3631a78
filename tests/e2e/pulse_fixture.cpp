// A private PulseAudio daemon for the end-to-end suite, driven over its standard input and output so that the
// Python tests can use the same daemon set-up as the C++ system tests. Once the daemon answers it prints
// "server <address>"; then, one command per line:
//   tone <sink> <hz> <seconds>   plays a tone into a sink ("micfeed" feeds the virtual microphone "vmic",
//                                "vsink" is the default speaker); answers "ok" or "error <text>"
//   kill                         kills the daemon (SIGKILL): a sound server gone for good; answers "ok"
//   quit                         (or end of input) stops the players and the daemon, then exits
#include <signal.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pulse_daemon.h"

int main() {
  auto daemon = mavren::test::PulseDaemon::start();
  if (!daemon) {
    std::cout << "error " << daemon.error() << std::endl;
    return 1;
  }
  std::cout << "server " << (*daemon)->server() << std::endl;
  std::vector<mavren::test::ChildProcess> players;
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "kill") {
      ::kill((*daemon)->pid(), SIGKILL);
      std::cout << "ok" << std::endl;
      continue;
    }
    std::istringstream words(line);
    std::string command, sink;
    double hz = 0, seconds = 0;
    if (!(words >> command >> sink >> hz >> seconds) || command != "tone") {
      std::cout << "error unknown command: " << line << std::endl;
      continue;
    }
    auto player = (*daemon)->play_tone(sink, hz, seconds, 0.5f, sink == "micfeed" ? 1 : 2);
    if (!player) {
      std::cout << "error " << player.error() << std::endl;
      continue;
    }
    players.push_back(std::move(*player));
    std::cout << "ok" << std::endl;
  }
  players.clear();
  daemon->reset();
  return 0;
}
