// The remote control as the program runs it (the server loop, the controller
// state, one connector process) in front of the fake connector, for tests
// that drive it from outside, such as a real browser. Listens on the port
// given as its only argument until its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "decimal.hpp"
#include "slide_app.hpp"
#include "web_server.hpp"

using namespace kesta;

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port = argc == 2 ? parse_decimal<std::uint16_t>(argv[1]) : std::nullopt;
  if (!port) {
    std::cerr << "usage: remote_control_host <port>\n";
    return EXIT_FAILURE;
  }
  auto runtime = std::make_shared<Runtime>(2);
  Result<IoExecutor> io = io_thread();
  if (!io) {
    std::cerr << io.error().text << '\n';
    return EXIT_FAILURE;
  }
  Result<Connector> fake = block_on(*runtime, Connector::launch(KESTA_FAKE_CONNECTOR, *io));
  if (!fake) {
    std::cerr << fake.error().text << '\n';
    return EXIT_FAILURE;
  }
  auto shared = std::make_shared<SharedSlideApp>(SharedSlideApp::make(runtime, *io, Slideshow(std::move(*fake)), *port));
  asio::co_spawn(*io, run_server(shared, shared->port_sender.subscribe()), asio::detached);

  for (std::string line; std::getline(std::cin, line);) {
  }
  std::_Exit(EXIT_SUCCESS);
}
