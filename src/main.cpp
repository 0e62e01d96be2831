// Start-up: wires the pieces together in a fixed order and runs the window
// until the user closes it. Takes no arguments and reads no configuration.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "asio.hpp"
#include "command_deadline.hpp"
#include "connector_thread.hpp"
#include "controller_window.hpp"
#include "diagnostics.hpp"
#include "embedded_files.hpp"
#include "error.hpp"
#include "platform/descriptors.hpp"
#include "platform/process.hpp"
#include "slide_app.hpp"
#include "web_server.hpp"

namespace {

using namespace kesta;

// One worker thread per processor core.
Result<std::shared_ptr<Runtime>> create_runtime() {
  try {
    return std::make_shared<Runtime>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& error) {
    return fail(std::string("Failed to create the runtime: ") + error.what());
  }
}

// The server thread's body: its own runtime, the server loop until it gives up.
void serve(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver) {
  Result<std::shared_ptr<Runtime>> runtime = create_runtime();
  if (!runtime) {
    print_error_line("Error: " + runtime.error().text);
    return;
  }
  Result<void> served = block_on(**runtime, run_server(std::move(shared), std::move(receiver)));
  if (!served) print_error_line("Error: " + served.error().text);
}

Result<void> start_server_thread(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver) {
  try {
    std::thread(serve, std::move(shared), std::move(receiver)).detach();
    return {};
  } catch (const std::exception& error) {
    return fail(std::string("Failed to start the server thread: ") + error.what());
  }
}

// Ends the process without unwinding: the server thread, both runtimes and
// any background action still in flight simply stop with it, instead of
// being joined or destroyed under running threads. Every diagnostic line is
// already flushed when written.
[[noreturn]] void end_program(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  platform::ignore_broken_pipes();

  // Every connection of the remote control costs a descriptor.
  platform::raise_descriptor_limit();

  pre_extract_connectors();

  Result<std::shared_ptr<Runtime>> runtime = create_runtime();
  if (!runtime) {
    print_error_line("Error: " + runtime.error().text);
    end_program(EXIT_FAILURE);
  }

  Result<ConnectorsExecutor> connectors = connector_thread();
  if (!connectors) {
    print_error_line("Error: " + connectors.error().text);
    end_program(EXIT_FAILURE);
  }

  SlideApp app = SlideApp::create(*runtime, *connectors, answer_deadlines_from_environment());
  auto shared = std::make_shared<SharedSlideApp>(app);
  if (Result<void> started = start_server_thread(shared, app.port_sender.subscribe()); !started) {
    print_error_line("Error: " + started.error().text);
    end_program(EXIT_FAILURE);
  }

  Result<Icon> icon = decode_icon();
  if (!icon) {
    print_error_line(icon.error().text);
    end_program(EXIT_FAILURE);
  }

  Result<void> shown = run_window(std::move(app), *icon);
  if (!shown) {
    print_error_line("Error: " + shown.error().text);
    end_program(1);
  }
  end_program(0);
}
