// The remote control as the program runs it (the server loop, the controller
// state, one connector process) in front of the fake connector, for tests
// that drive it from outside, such as a real browser. Listens on the port
// given as its only argument until its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "decimal.hpp"
#include "support/fake_remote_control.hpp"

using namespace kesta;

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port = argc == 2 ? parse_decimal<std::uint16_t>(argv[1]) : std::nullopt;
  if (!port) {
    std::cerr << "usage: remote_control_host <port>\n";
    return EXIT_FAILURE;
  }
  testing::start_fake_remote_control(*port);

  for (std::string line; std::getline(std::cin, line);) {
  }
  std::_Exit(EXIT_SUCCESS);
}
