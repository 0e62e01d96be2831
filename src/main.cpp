// Start-up: wires the pieces together in a fixed order and runs the window
// until the user closes it. Takes no arguments and reads no configuration.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "address_watch.hpp"
#include "asio.hpp"
#include "command_deadline.hpp"
#include "controller_window.hpp"
#include "diagnostics.hpp"
#include "embedded_files.hpp"
#include "error.hpp"
#include "io_thread.hpp"
#include "platform/descriptors.hpp"
#include "platform/process.hpp"
#include "platform/thread_name.hpp"
#include "slide_app.hpp"
#include "start_up.hpp"
#include "web_server.hpp"

namespace {

using namespace kesta;

// The window's runtime: one worker thread per processor core, each named.
// The pool makes no threads of its own; named threads of the program's
// join it.
Result<std::shared_ptr<Runtime>> create_runtime() {
  try {
    auto runtime = std::make_shared<Runtime>(0);
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      std::thread([runtime] {
        platform::name_this_thread("kesta-actions");
        runtime->attach();
      }).detach();
    }
    return runtime;
  } catch (const std::exception& error) {
    return fail(std::string("Failed to create the runtime: ") + error.what());
  }
}

// Keeps the remote control listening, on the I/O thread, until the loop
// gives up; says why when it does.
void start_server(std::shared_ptr<SharedSlideApp> shared, PortReceiver receiver) {
  IoExecutor io = shared->io;
  asio::co_spawn(io, run_server(std::move(shared), std::move(receiver)),
                 [](std::exception_ptr, Result<void> served) {
                   if (!served) print_error_line("Error: " + served.error().text);
                 });
}

// Ends the process without unwinding: the I/O thread, the runtime and any
// background action still in flight simply stop with it, instead of being
// joined or destroyed under running threads. Every diagnostic line is
// already flushed when written.
[[noreturn]] void end_program(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main() {
  platform::name_this_thread("kesta-window");
  platform::ignore_broken_pipes();

  // Every connection of the remote control costs a descriptor.
  platform::raise_descriptor_limit();

  pre_extract_connectors();

  Result<std::shared_ptr<Runtime>> runtime = create_runtime();
  if (!runtime) {
    print_error_line("Error: " + runtime.error().text);
    end_program(EXIT_FAILURE);
  }

  Result<IoExecutor> io = io_thread();
  if (!io) {
    print_error_line("Error: " + io.error().text);
    end_program(EXIT_FAILURE);
  }

  SlideApp app = create_slide_app(*runtime, *io, answer_deadlines_from_environment());
  start_server(std::make_shared<SharedSlideApp>(app), app.port_sender.subscribe());

  Result<Icon> icon = decode_icon();
  if (!icon) {
    print_error_line(icon.error().text);
    end_program(EXIT_FAILURE);
  }

  AddressWatch address_watch(app.local_addresses);
  Result<void> shown = run_window(std::move(app), *icon);
  if (!shown) {
    print_error_line("Error: " + shown.error().text);
    end_program(1);
  }
  end_program(0);
}
