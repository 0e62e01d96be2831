#pragma once

// The remote control as the program runs it (the server loop, the controller
// state, one connector process) in front of the fake connector: what the
// test hosts in this folder serve to tests that drive them from outside.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "slide_app.hpp"
#include "web_server.hpp"

namespace kesta::testing {

// Starts it listening on `port` of every IPv4 address, on the I/O thread.
// A host without it has nothing to serve: a failure ends the process, with
// its text on standard error.
inline std::shared_ptr<SharedSlideApp> start_fake_remote_control(std::uint16_t port) {
  auto runtime = std::make_shared<Runtime>(2);
  Result<IoExecutor> io = io_thread();
  if (!io) {
    std::cerr << io.error().text << '\n';
    std::exit(EXIT_FAILURE);
  }
  Result<Connector> fake = block_on(*runtime, Connector::launch(KESTA_FAKE_CONNECTOR, *io));
  if (!fake) {
    std::cerr << fake.error().text << '\n';
    std::exit(EXIT_FAILURE);
  }
  auto shared = std::make_shared<SharedSlideApp>(SharedSlideApp::make(runtime, *io, Slideshow(std::move(*fake)), port));
  asio::co_spawn(*io, run_server(shared, shared->port_sender.subscribe()), asio::detached);
  return shared;
}

}  // namespace kesta::testing
