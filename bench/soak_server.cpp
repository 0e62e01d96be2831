// The remote control as the program runs it (the server loop, the controller
// state, one connector process) with the instant fake connector in place of a
// presentation application, for the soak benchmark (bench/soak.py). Listens
// on port 3014 until its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/descriptors.hpp"
#include "slide_app.hpp"
#include "web_server.hpp"

namespace {

using namespace kesta;

constexpr std::uint16_t kSoakPort = 3014;

}  // namespace

int main() {
  platform::raise_descriptor_limit();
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
  auto shared = std::make_shared<SharedSlideApp>(SharedSlideApp::make(runtime, *io, Slideshow(std::move(*fake)), kSoakPort));
  asio::co_spawn(*io, run_server(shared, shared->port_sender.subscribe()), asio::detached);

  for (std::string line; std::getline(std::cin, line);) {
  }
  std::_Exit(EXIT_SUCCESS);
}
